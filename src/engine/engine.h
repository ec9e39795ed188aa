// Plan execution in three modes: run context, Result, Execute, JSON form.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/json.h"
#include "errors/errors.h"
#include "plan/plan.h"
#include "tmpl/tmpl.h"

namespace fq::engine {

using StringMap = std::map<std::string, std::string>;

enum class Mode : int64_t { kExplain = 0, kDryRun = 1, kRun = 2 };

// One run's identity and settings. Not copyable: tmpl_ctx.inputs points
// at inputs.
class RunContext {
 public:
  RunContext(std::string run_id, std::string work_dir, StringMap inputs,
             bool approve);
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  std::string run_id;
  std::string work_dir;
  StringMap inputs;
  tmpl::Context tmpl_ctx;
  bool approve;
  // Set for tool-server runs, whose input values come from callers steered
  // by whatever they read: such values and step outputs must stay data in
  // shell commands and file paths.
  bool hostile_values = false;
  // With hostile values: requests whose host a value decides may still
  // reach loopback, private and link-local addresses (mcp
  // --allow-private-hosts).
  bool allow_private_hosts = false;
};

struct StepResult {
  std::string id;
  std::string status;
  int64_t exit_code = 0;
  std::string stdout_ref;
  std::string stderr_ref;
  std::string duration;
  std::string description;
  std::string command;
  std::string dry_run_info;
};

struct Result {
  std::string run_id;
  bool success = true;
  std::string failed_step_id;
  std::vector<StepResult> steps;
  std::vector<std::string> artifacts;
  std::vector<errors::RunError> errors;
  // Why the run record on disk is incomplete, or empty. Not part of the
  // JSON form: the outcome stays what the steps made it.
  std::string record_error;
};

// A new run context with a fresh random run id.
RunContext NewRunContext(std::string work_dir, StringMap inputs, bool approve);

// Runs the plan's steps in order. Failed and blocked steps are in the Result;
// an error means the run could not go on (store creation, resolution,
// unknown action). With hostile values, a caller's input that would change a
// shell command or climb out of a path fails first, as a VALIDATION_ERROR
// RunError, before anything runs. After a stop by signal (runner::Stop) the
// step under way or next fails with exit code 128+N and the rest are skipped.
Expected<Result> Execute(const plan::Plan& p, RunContext& ctx, Mode mode);

// How a caller wants a loaded plan run.
struct RunOptions {
  Mode mode = Mode::kExplain;
  std::string work_dir;
  bool approve = false;
  // For callers whose input values must stay data (RunContext::hostile_values).
  bool hostile_values = false;
  // See RunContext::allow_private_hosts.
  bool allow_private_hosts = false;
};

// The one way to run a loaded plan: fills in each declared default the
// inputs lack, validates the plan against the inputs and executes it in a new
// run context. The error is the validation's, before anything runs, or
// Execute's.
Expected<Result> RunPlan(const plan::Plan& p, StringMap inputs,
                         const RunOptions& opts);

// Returns once no run in Mode::kRun is executing, so a server that stops can
// let interrupted runs write their records first.
void WaitForRuns();

// True while a run in Mode::kRun is executing, whose record a stop must let
// it write. Safe to call from a signal handler.
bool RunsUnderWay();

// Takes the JSON text piece by piece; false stops the writing.
using JsonSink = std::function<bool(std::string_view)>;

// The JSON form of a Result, compact for standard output, indented for
// result.json and tool results, handed to sink in pieces, large captured
// texts in pieces of their own, so they are never held twice. False when
// the sink refused a piece.
bool WriteResultJSON(const Result& r, bool indent, const JsonSink& sink);

}  // namespace fq::engine
