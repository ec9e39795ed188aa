// Shared by the engine tests: a fresh work directory, running a plan with a
// fixed run id, and a printable form of a StepResult.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "plan/plan.h"
#include "support/temp_dir.h"

namespace fq::engine {

// The whole JSON form of a result as one text.
inline std::string ResultJSON(const Result& r, bool indent) {
  std::string json;
  WriteResultJSON(r, indent, [&json](std::string_view piece) {
    json.append(piece);
    return true;
  });
  return json;
}

// Every field on its own line, so a mismatch shows which one differs.
inline std::string show(const StepResult& r) {
  std::ostringstream out;
  out << "id=" << r.id << "\nstatus=" << r.status
      << "\nexit_code=" << r.exit_code << "\nstdout_ref=" << r.stdout_ref
      << "\nstderr_ref=" << r.stderr_ref << "\nduration=" << r.duration
      << "\ndescription=" << r.description << "\ncommand=" << r.command
      << "\ndry_run_info=" << r.dry_run_info << "\n";
  return out.str();
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class EngineTest : public ::testing::Test {
 protected:
  // Runs the plan in dir_ with the run id "run-1"; ctx_ stays for inspection.
  // The record of an earlier call goes first: a run directory must be new.
  Expected<Result> execute(const std::vector<plan::Step>& steps, Mode mode,
                           bool approve = false, StringMap inputs = {},
                           std::string work_dir = "") {
    std::error_code ignored;
    std::filesystem::remove_all(runDir(), ignored);
    plan::Plan p;
    p.name = "test";
    p.steps = steps;
    ctx_ = std::make_unique<RunContext>("run-1",
                                        work_dir.empty() ? dir_ : work_dir,
                                        std::move(inputs), approve);
    return Execute(p, *ctx_, mode);
  }

  // The executed result with the duration checked for presence and cleared.
  static StepResult untimed(StepResult r) {
    EXPECT_FALSE(r.duration.empty()) << r.id;
    r.duration.clear();
    return r;
  }

  std::string runDir() const { return dir_ + "/.farrowquill/runs/run-1"; }

  test::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::unique_ptr<RunContext> ctx_;
};

}  // namespace fq::engine
