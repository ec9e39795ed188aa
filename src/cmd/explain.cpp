// The explain command: shows each step with its references resolved.
#include "cmd/helpers.h"

namespace fq::cmd {

namespace {

Expected<int> runExplain(const Options& opts, const std::string& path) {
  // The mode and the report function are what set this command apart from dry-run; loading, input
  // parsing and output are shared in executePlan.
  PlanFlow flow{engine::Mode::kExplain, ".", false, explainReport};
  return executePlan(path, opts.explain_inputs, flow, opts.json_output);
}

}  // namespace

std::unique_ptr<cli::Command> newExplainCmd(Options& opts) {
  auto cmd = std::make_unique<cli::Command>(
      "explain <plan.yaml>", "Show resolved plan steps without executing");
  cmd->args = cli::ExactArgs(1);
  cmd->Flags().StringArray(&opts.explain_inputs, "input",
                           "Input values (key=value)");
  cmd->handler = [&opts](cli::Command&, const std::vector<std::string>& args,
                         const cli::Streams&) {
    // args[0] exists because ExactArgs(1) makes runCommand reject other counts before it calls the
    // handler.
    return runExplain(opts, args[0]);
  };
  return cmd;
}

}  // namespace fq::cmd
