// The dry-run command: shows what would be executed, blocking destructive
// steps.
#include "cmd/helpers.h"

namespace fq::cmd {

namespace {

Expected<int> runDryRun(const Options& opts, const std::string& path) {
  // approve stays false and work_dir is the current directory. dryRunReport serves the text form
  // only; with json_output on, executePlan writes the result as JSON instead.
  PlanFlow flow{engine::Mode::kDryRun, ".", false, dryRunReport};
  return executePlan(path, opts.dry_run_inputs, flow, opts.json_output);
}

}  // namespace

std::unique_ptr<cli::Command> newDryRunCmd(Options& opts) {
  auto cmd = std::make_unique<cli::Command>(
      "dry-run <plan.yaml>", "Show what would be executed without running");
  cmd->args = cli::ExactArgs(1);
  cmd->Flags().StringArray(&opts.dry_run_inputs, "input",
                           "Input values (key=value)");
  // opts is captured by reference and must outlive the command; parseFlags fills dry_run_inputs
  // before the handler runs.
  cmd->handler = [&opts](cli::Command&, const std::vector<std::string>& args,
                         const cli::Streams&) {
    return runDryRun(opts, args[0]);
  };
  return cmd;
}

}  // namespace fq::cmd
