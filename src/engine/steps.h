// Internal to the engine: the step statuses, the three step kinds and the
// rules they share. Only engine sources include this.
#pragma once

#include "base/expected.h"
#include "engine/engine.h"
#include "plan/plan.h"

namespace fq::engine {

inline constexpr char kStatusExplain[] = "explain";
inline constexpr char kStatusDryRun[] = "dry-run";
inline constexpr char kStatusBlocked[] = "blocked";
inline constexpr char kStatusSuccess[] = "success";
inline constexpr char kStatusFailed[] = "failed";
inline constexpr char kStatusSkipped[] = "skipped";

// Each kind fills in the StepResult prepared by executeStep, or returns the
// error that stops the run.
Expected<StepResult> executeRunStep(const plan::Step& s, RunContext& ctx,
                                    Mode mode, StepResult r);
Expected<StepResult> executeActionStep(const plan::Step& s, RunContext& ctx,
                                       Mode mode, StepResult r);
Expected<StepResult> executeHTTPStep(const plan::Step& s, RunContext& ctx,
                                     Mode mode, StepResult r);

// Records "<step id.source>" for each declared output of a step that was
// explained, dry-run or blocked, so later steps can still be described.
void registerPlaceholderOutputs(const plan::Step& s, RunContext& ctx);

}  // namespace fq::engine
