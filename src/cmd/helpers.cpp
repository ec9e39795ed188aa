// parseInputs, the flow shared by run, dry-run and explain, and output.
#include "cmd/helpers.h"

#include <unistd.h>

#include "base/base.h"

namespace fq::cmd {

namespace {

// The compact JSON and a newline, streamed so that a large captured text is
// not encoded into memory a second time.
Expected<void> writeJSON(const engine::Result& r) {
  Expected<void> written;
  engine::WriteResultJSON(r, false, [&written](std::string_view piece) {
    written = writeStdout(piece);
    return written.ok();
  });
  if (!written.ok()) {
    return written;
  }
  return writeStdout("\n");
}

}  // namespace

Expected<void> writeStdout(std::string_view s) {
  return base::WriteAll(STDOUT_FILENO, {s}, "/dev/stdout");
}

void printStdout(std::string_view s) {
  (void)writeStdout(s);
}

void printStderr(std::string_view s) {
  (void)base::WriteAll(STDERR_FILENO, {s}, "/dev/stderr");
}

StringMap parseInputs(const std::vector<std::string>& args) {
  StringMap inputs;
  for (const std::string& arg : args) {
    // Split at the first "=" only: a value may itself contain "=".
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      inputs[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
  }
  return inputs;
}

Expected<int> executePlan(const std::string& path,
                          const std::vector<std::string>& input_args,
                          const PlanFlow& flow, bool json) {
  Expected<plan::Plan> p = loadPlan(path);
  if (!p.ok()) {
    return p.error();
  }
  // The command line's user is trusted: values go into the plan as written.
  Expected<engine::Result> result = engine::RunPlan(*p, parseInputs(input_args),
                                                    {.mode = flow.mode,
                                                     .work_dir = flow.work_dir,
                                                     .approve = flow.approve,
                                                     .hostile_values = false});
  if (!result.ok()) {
    return result.error();
  }
  if (json) {
    Expected<void> written = writeJSON(*result);
    if (!written.ok()) {
      return written.error();
    }
  } else {
    printStdout(flow.report(*p, *result));
  }
  if (!result->record_error.empty()) {
    printStderr("warning: run record incomplete: " + result->record_error +
                "\n");
  }
  return 0;
}

}  // namespace fq::cmd
