// The run command: executes a plan and leaves a run record.
#include "base/base.h"
#include "cmd/helpers.h"

namespace fq::cmd {

namespace {

Expected<int> runRun(const Options& opts, const std::string& path) {
  PlanFlow flow{engine::Mode::kRun, base::CurrentDir(), opts.run_approve,
                runReport};
  return executePlan(path, opts.run_inputs, flow, opts.json_output);
}

}  // namespace

std::unique_ptr<cli::Command> newRunCmd(Options& opts) {
  auto cmd =
      std::make_unique<cli::Command>("run <plan.yaml>", "Execute a plan");
  // The handler reads args[0] without a check and relies on this.
  cmd->args = cli::ExactArgs(1);
  // parseInputs splits each text at its first "=": "a=b=c" gives a the value "b=c".
  cmd->Flags().StringArray(&opts.run_inputs, "input",
                           "Input values (key=value)");
  // Without it a destructive step is recorded as blocked, which fails the run and skips the steps
  // after it.
  cmd->Flags().Bool(&opts.run_approve, "approve", false,
                    "Allow destructive steps");
  cmd->handler = [&opts](cli::Command&, const std::vector<std::string>& args,
                         const cli::Streams&) { return runRun(opts, args[0]); };
  return cmd;
}

}  // namespace fq::cmd
