// A small command tree shaped like the program's, run in-process with its
// output captured: a root with a persistent flag, a command that takes one
// file, one that takes none, and one whose handler fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace fq::cli {

// Run clears values_, builds a new tree whose flags are given the addresses of its fields, and
// executes that tree with both streams captured in an Outcome. A test then reads the Outcome for
// what was returned or printed, and values_ for what parsing and the handler left. Handlers made
// by Recorder also write through this, so a tree must not outlive the fixture that built it.
struct Values {
  bool json = false;
  std::vector<std::string> inputs;
  bool approve = false;
  std::string mode;
  std::string root_dir;
  int64_t port = 0;
  std::string ran;  // the command whose handler ran
  std::vector<std::string> args;
};

struct Outcome {
  bool ok = false;
  // Stays 0 when Execute returns an error, so check ok before reading it.
  int status = 0;
  std::string error;  // the returned error's text
  std::string out;
  std::string err;
};

class TreeTest : public ::testing::Test {
 protected:
  Outcome Run(const std::vector<std::string>& args) {
    // Assigned in place, so that a second Run in one test starts without the first one's inputs,
    // args or ran.
    values_ = Values{};
    std::unique_ptr<Command> root = NewTree();
    Outcome o;
    Streams io{[&o](std::string_view s) { o.out += s; },
               [&o](std::string_view s) { o.err += s; }};
    Expected<int> r = Execute(*root, args, io);
    o.ok = r.ok();
    if (r.ok()) {
      o.status = *r;
    } else {
      o.error = r.error().message();
    }
    return o;
  }

  std::unique_ptr<Command> NewTree() {
    auto root = std::make_unique<Command>("tool", "A tool");
    root->long_help = "Tool \u2014 does things.\n";
    root->PersistentFlags().Bool(&values_.json, "json", false, "Output JSON");

    auto run = std::make_unique<Command>("run <file>", "Run a file");
    run->args = ExactArgs(1);
    run->Flags().StringArray(&values_.inputs, "input", "Input values");
    run->Flags().Bool(&values_.approve, "approve", false, "Allow it");
    run->handler = Recorder("run", 0);
    root->AddCommand(std::move(run));

    auto serve = std::make_unique<Command>("serve", "Serve requests");
    serve->args = NoArgs();
    serve->Flags()
        .String(&values_.root_dir, "root", "", "Root dir")
        .value_is_dir = true;
    serve->Flags().String(&values_.mode, "mode", "fast", "Mode").value_words = {
        "fast", "safe", "slow"};
    serve->Flags().Int64(&values_.port, "port", 8080, "Port to listen on");
    // A nonzero status lets a test tell a handler's own result from the 0 an Outcome starts with.
    serve->handler = Recorder("serve", 7);
    root->AddCommand(std::move(serve));

    auto fail = std::make_unique<Command>("fail", "Always fails");
    // Does not go through Recorder, so values_.ran stays empty although this handler was reached.
    fail->handler = [](Command&, const std::vector<std::string>&,
                       const Streams&) -> Expected<int> {
      return Error("boom");
    };
    root->AddCommand(std::move(fail));
    return root;
  }

  // The closure copies name and status because it is called after this function has returned.
  Command::Handler Recorder(std::string name, int status) {
    return [this, name, status](Command&, const std::vector<std::string>& args,
                                const Streams&) -> Expected<int> {
      values_.ran = name;
      values_.args = args;
      return status;
    };
  }

  Values values_;
};

}  // namespace fq::cli
