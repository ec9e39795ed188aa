// The validate command: checks a plan without inputs and says whether it is
// valid.
#include "base/json.h"
#include "cmd/helpers.h"

namespace fq::cmd {

namespace {

// {"valid":true}, or the error's text first and "valid" false.
std::string validityJSON(const Expected<void>& valid) {
  base::JsonWriter w;
  w.BeginObject();
  if (!valid.ok()) {
    w.Key("error").String(valid.error().message());
  }
  w.Key("valid").Bool(valid.ok()).EndObject();
  return w.Take();
}

// An invalid plan ends the process with status 1 and nothing more on either
// stream; failures to write these messages change nothing.
Expected<int> runValidate(const Options& opts, const std::string& path) {
  Expected<plan::Plan> p = loadPlan(path);
  if (!p.ok()) {
    return p.error();
  }
  Expected<void> valid = plan::Validate(*p, nullptr);
  if (opts.json_output) {
    printStdout(validityJSON(valid) + "\n");
  } else if (valid.ok()) {
    printStdout("Plan is valid.\n");
  } else {
    printStderr("Validation failed: " + valid.error().message() + "\n");
  }
  return valid.ok() ? 0 : 1;
}

}  // namespace

std::unique_ptr<cli::Command> newValidateCmd(Options& opts) {
  auto cmd = std::make_unique<cli::Command>("validate <plan.yaml>",
                                            "Validate a plan file");
  cmd->args = cli::ExactArgs(1);
  cmd->handler = [&opts](cli::Command&, const std::vector<std::string>& args,
                         const cli::Streams&) {
    return runValidate(opts, args[0]);
  };
  return cmd;
}

}  // namespace fq::cmd
