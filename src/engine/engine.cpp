// Execute: walks a plan's steps in order, skips the rest after a failure and
// keeps the run record.
#include "engine/engine.h"

#include <string.h>

#include <atomic>
#include <optional>

#include "artifact/artifact.h"
#include "base/base.h"
#include "engine/steps.h"
#include "runner/runner.h"

namespace fq::engine {

namespace {

std::atomic<int> active_runs{0};

// Counts a run in Mode::kRun from its start to its return.
class ActiveRun {
 public:
  ActiveRun() { active_runs.fetch_add(1); }

  ~ActiveRun() {
    if (active_runs.fetch_sub(1) == 1) {
      active_runs.notify_all();
    }
  }

  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;
};

std::string signalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev
                           : "signal " + std::to_string(sig);
}

// A step the stop came before: it fails as the stopped command would have.
StepResult interrupted(const plan::Step& s, int sig) {
  StepResult r;
  r.id = s.id;
  r.description = s.description;
  r.status = kStatusFailed;
  r.exit_code = 128 + sig;
  return r;
}

Expected<StepResult> executeStep(const PreparedPlan& pp, size_t k,
                                 RunContext& ctx, Mode mode) {
  const plan::Step& s = pp.plan.steps[k];
  StepResult r;
  r.id = s.id;
  r.description = s.description;
  if (!s.run.empty()) {
    return executeRunStep(s, pp, pp.Of(k), ctx, mode, std::move(r));
  }
  if (s.http) {
    return executeHTTPStep(s, ctx, mode, std::move(r));
  }
  return executeActionStep(s, pp.Of(k), ctx, mode, std::move(r));
}

StepResult skipped(const plan::Step& s) {
  StepResult r;
  r.id = s.id;
  r.status = kStatusSkipped;
  return r;
}

errors::RunError failedError(const StepResult& r) {
  errors::RunError e;
  e.type = errors::kStepFailed;
  e.step_id = r.id;
  e.message = "step " + base::Quote(r.id) + " failed with exit code " +
              std::to_string(r.exit_code);
  if (int sig = runner::StopSignal(); sig != 0 && r.exit_code == 128 + sig) {
    e.message += ": interrupted by " + signalName(sig);
  }
  e.hint = "Check " + r.stderr_ref + " for details";
  return e;
}

errors::RunError blockedError(const StepResult& r) {
  errors::RunError e;
  e.type = errors::kSideEffectBlocked;
  e.step_id = r.id;
  e.message =
      "step " + base::Quote(r.id) + " is destructive and --approve was not set";
  e.hint = "Re-run with --approve to allow destructive steps";
  return e;
}

// Adds the step's record; returns false when the step ends the run.
bool record(Result& result, StepResult r) {
  const bool failed = r.status == kStatusFailed;
  const bool stopped = failed || r.status == kStatusBlocked;
  if (stopped) {
    result.success = false;
    result.failed_step_id = r.id;
    result.errors.push_back(failed ? failedError(r) : blockedError(r));
  }
  result.steps.push_back(std::move(r));
  return !stopped;
}

// The run record is a by-product: a file that cannot be written does not
// change the outcome of the run, but the first reason is kept for the caller.
void noteRecordError(Result& result, const Expected<void>& written) {
  if (!written.ok() && result.record_error.empty()) {
    result.record_error = written.error().message();
  }
}

// result.json streamed from the result, so a large captured text is not
// encoded into memory a second time.
Expected<void> writeResult(const artifact::Store& store, const Result& result) {
  Expected<artifact::ResultFile> file = artifact::ResultFile::Begin(store);
  if (!file.ok()) {
    return file.error();
  }
  WriteResultJSON(result, true, [&file](std::string_view piece) {
    return file->Append(piece);
  });
  return file->Commit();
}

Expected<StepResult> nextStep(const PreparedPlan& pp, size_t k, RunContext& ctx,
                              Mode mode) {
  if (int sig = runner::StopSignal(); sig != 0 && mode == Mode::kRun) {
    return interrupted(pp.plan.steps[k], sig);
  }
  return executeStep(pp, k, ctx, mode);
}

// A declared default fills an input that was not given; a given value, even
// an empty one, wins, and an empty default adds nothing.
void addDefaults(const plan::Plan& p, StringMap& inputs) {
  for (const auto& [name, input] : p.inputs) {
    if (!input.default_value.empty()) {
      inputs.try_emplace(name, input.default_value);
    }
  }
}

}  // namespace

void WaitForRuns() {
  for (int n = active_runs.load(); n != 0; n = active_runs.load()) {
    active_runs.wait(n);
  }
}

bool RunsUnderWay() {
  return active_runs.load() != 0;
}

Expected<Result> Execute(const plan::Plan& p, RunContext& ctx, Mode mode) {
  const PreparedPlan pp = preparePlan(p, ctx);
  Expected<void> safe = checkCallerInputs(pp, ctx);
  if (safe.ok()) {
    safe = checkCallerHTTPInputs(p, ctx);
  }
  if (!safe.ok()) {
    return safe.error();
  }
  Result result;
  result.run_id = ctx.run_id;
  std::optional<ActiveRun> active;
  std::optional<artifact::Store> store;
  if (mode == Mode::kRun) {
    active.emplace();
    Expected<artifact::Store> made = artifact::New(ctx.run_id, ctx.work_dir);
    if (!made.ok()) {
      return made.error();
    }
    result.artifacts.push_back(made->base_dir);
    store = std::move(*made);
  }
  bool running = true;
  for (size_t k = 0; k < p.steps.size(); ++k) {
    if (!running) {
      result.steps.push_back(skipped(p.steps[k]));
      continue;
    }
    Expected<StepResult> r = nextStep(pp, k, ctx, mode);
    if (!r.ok()) {
      return r.error();
    }
    running = record(result, std::move(*r));
    const StepResult& done = result.steps.back();
    if (store && done.status == kStatusSuccess) {
      noteRecordError(
          result, artifact::WriteStepOutput(*store, done.id, done.stdout_ref,
                                            done.stderr_ref));
    }
  }
  if (store) {
    noteRecordError(result, writeResult(*store, result));
  }
  return result;
}

Expected<Result> RunPlan(const plan::Plan& p, StringMap inputs,
                         const RunOptions& opts) {
  addDefaults(p, inputs);
  Expected<void> valid = plan::Validate(p, &inputs);
  if (!valid.ok()) {
    return valid.error();
  }
  RunContext ctx =
      NewRunContext(opts.work_dir, std::move(inputs), opts.approve);
  ctx.hostile_values = opts.hostile_values;
  ctx.allow_private_hosts = opts.allow_private_hosts;
  return Execute(p, ctx, opts.mode);
}

}  // namespace fq::engine
