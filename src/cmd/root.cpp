// The root command, the command tree and the process's exit status.
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/helpers.h"
#include "cmd/version.h"

namespace fq::cmd {

std::unique_ptr<cli::Command> newRootCmd(Options& opts) {
  auto root = std::make_unique<cli::Command>(
      "farrowquill", "Declarative runbook executor for AI agents");
  root->long_help =
      "FarrowQuill \u2014 validate, dry-run, and safely run multi-step YAML "
      "workflows.";
  root->version = kVersion;
  root->PersistentFlags().Bool(&opts.json_output, "json", false,
                               "Output raw JSON");
  root->AddCommand(newDryRunCmd(opts));
  root->AddCommand(newExplainCmd(opts));
  root->AddCommand(newMcpCmd(opts));
  root->AddCommand(newRunCmd(opts));
  root->AddCommand(newValidateCmd(opts));
  return root;
}

int Execute(int argc, char** argv) {
  setUpSignals();
  // Declared before root and so destroyed after it: the tree's flags and handlers refer to opts.
  Options opts;
  std::unique_ptr<cli::Command> root = newRootCmd(opts);
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    args.emplace_back(argv[i]);
  }
  Expected<int> status = cli::Execute(*root, args, cli::StdStreams());
  if (!status.ok()) {
    printStderr(status.error().message() + "\n");
  }
  // Comes after the error is printed, since it may not return: a run stopped by SIGINT ends the
  // process by that signal, which a shell shows as 130, rather than with status 1.
  endByStopSignal();
  // A handler's own status is kept: validate returns 1 for an invalid plan without an error to
  // print here.
  return status.ok() ? *status : 1;
}

}  // namespace fq::cmd
