// Execute: walks a plan's steps in order, skips the rest after a failure and
// keeps the run record.
#include "engine/engine.h"

#include <optional>

#include "artifact/artifact.h"
#include "base/base.h"
#include "engine/steps.h"

namespace fq::engine {

namespace {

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

}  // namespace

Expected<Result> Execute(const plan::Plan& p, RunContext& ctx, Mode mode) {
  const PreparedPlan pp = preparePlan(p, ctx);
  Expected<void> safe = checkCallerInputs(pp, ctx);
  if (!safe.ok()) {
    return safe.error();
  }
  Result result;
  result.run_id = ctx.run_id;
  std::optional<artifact::Store> store;
  if (mode == Mode::kRun) {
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
    Expected<StepResult> r = executeStep(pp, k, ctx, mode);
    if (!r.ok()) {
      return r.error();
    }
    running = record(result, std::move(*r));
    const StepResult& done = result.steps.back();
    // The run record is a by-product: a file that cannot be written does not
    // change the outcome of the run.
    if (store && done.status == kStatusSuccess) {
      static_cast<void>(artifact::WriteStepOutput(
          *store, done.id, done.stdout_ref, done.stderr_ref));
    }
  }
  if (store) {
    static_cast<void>(artifact::WriteResult(*store, ResultJSON(result, true)));
  }
  return result;
}

}  // namespace fq::engine
