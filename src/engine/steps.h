// Internal to the engine: the step statuses, the three step kinds and the
// rules they share. Only engine sources include this.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "action/action.h"
#include "base/expected.h"
#include "engine/engine.h"
#include "plan/plan.h"
#include "runner/runner.h"
#include "tmpl/tmpl.h"

namespace fq::engine {

inline constexpr char kStatusExplain[] = "explain";
inline constexpr char kStatusDryRun[] = "dry-run";
inline constexpr char kStatusBlocked[] = "blocked";
inline constexpr char kStatusSuccess[] = "success";
inline constexpr char kStatusFailed[] = "failed";
inline constexpr char kStatusSkipped[] = "skipped";

// A step's references as written: those of its shell command, with their
// quoting, and those of its file-path parameters, by parameter name.
struct StepRefs {
  std::vector<tmpl::Ref> run;
  std::map<std::string, std::vector<tmpl::Ref>> paths;
};

// The plan being executed, prepared once per run. In runs with hostile
// values its references are lexed here, before the first step; otherwise
// refs stays empty.
struct PreparedPlan {
  const plan::Plan& plan;
  std::vector<StepRefs> refs;              // in plan order
  std::map<std::string, size_t> position;  // step id to its index

  const StepRefs& Of(size_t step) const;
};

PreparedPlan preparePlan(const plan::Plan& p, const RunContext& ctx);

// "input "x"" or "output "o" of step "s"", for messages.
std::string subjectOf(const tmpl::Ref& ref);

// Whether a reference's value is checked: inputs always, plan defaults too;
// step outputs only in a run (the other modes hold the engine's own
// placeholders).
bool checked(const tmpl::Ref& ref, Mode mode);

// A value that joined the text around it into a new reference makes the
// resolved text differ from the one built reference by reference.
Expected<void> sameAsWritten(const std::string& resolved,
                             const tmpl::Substituted& sub);

// In runs with hostile values: the VALIDATION_ERROR for the first reference
// where sh would not expand it, or input that a command could not take as
// it stands or that would lead a path outside, checked before anything runs.
Expected<void> checkCallerInputs(const PreparedPlan& pp, const RunContext& ctx);

// In runs with hostile values: the command that runs, each reference of the
// written one replaced by an expansion of the variable that holds its value,
// so that no byte of a value is read by the shell's parser. Fails for a
// value refused where it stands.
Expected<std::string> expandRefs(const std::string& written,
                                 const std::vector<tmpl::Ref>& refs,
                                 const RunContext& ctx, Mode mode);

// The same for a resolved file-path parameter: no value placed after other
// text of the path may make a ".." segment.
Expected<void> checkPathValues(const std::string& written,
                               const std::vector<tmpl::Ref>& refs,
                               const RunContext& ctx, Mode mode,
                               const std::string& path);

// In runs with hostile values: the VALIDATION_ERROR for the first input
// (defaults included) that would add "/", "?", "#", "%" or a ".." segment
// to an HTTP request's URL after its host, or break out of a JSON string of
// its body; checked before anything runs.
Expected<void> checkCallerHTTPInputs(const plan::Plan& p,
                                     const RunContext& ctx);

// The same for the URL and the body of a request about to be sent, step
// outputs included, and for values that joined into a reference of their own.
Expected<void> checkURLValues(const std::string& written, const RunContext& ctx,
                              Mode mode, const std::string& url);
Expected<void> checkBodyValues(const std::string& written,
                               const RunContext& ctx, Mode mode,
                               const std::string& body);

// checkURLValues or checkBodyValues for the "url" and "body" parameters of
// an "http" action step; nothing for other parameters and actions.
Expected<void> checkHTTPParam(const plan::Step& s, const std::string& name,
                              const RunContext& ctx, Mode mode,
                              const std::string& value);

// Where a step's request may connect: only to public addresses when a value
// decides its host in a run with hostile values, unless the server allows
// private hosts.
action::Reach httpReach(const plan::Step& s, const RunContext& ctx);

// The variables a shell step adds to its environment: FQ_INPUT_<name> for
// each declared input with a value, then FQ_STEP_<id>_<output> for each
// published output, a later one replacing an earlier one of the same name.
// Values holding NUL, strings past 128 KiB and anything past 1 MiB in all
// are left out, each with the reason.
struct StepEnv {
  runner::EnvVars vars;
  std::map<std::string, std::string> left_out;  // name to reason
};

StepEnv stepEnv(const PreparedPlan& pp, const RunContext& ctx);

// The error for a reference whose variable holds another value (two names
// made the same variable name); empty when there is none.
std::string sharedVariable(const StepEnv& env,
                           const std::vector<tmpl::Ref>& refs,
                           const RunContext& ctx);

// The name prefixes of the variables above. Inherited variables with them are
// removed from every step's environment, so that a value the caller left out
// is unset rather than one from the program's own environment.
const std::vector<std::string>& clearedVars();

// The error for a variable the command names (as a whole word) that was
// left out; empty when there is none.
std::string leftOutNamed(const StepEnv& env, const std::string& command);

// Each kind fills in the StepResult prepared by executeStep, or returns the
// error that stops the run.
Expected<StepResult> executeRunStep(const plan::Step& s, const PreparedPlan& pp,
                                    const StepRefs& refs, RunContext& ctx,
                                    Mode mode, StepResult r);
Expected<StepResult> executeActionStep(const plan::Step& s,
                                       const StepRefs& refs, RunContext& ctx,
                                       Mode mode, StepResult r);
Expected<StepResult> executeHTTPStep(const plan::Step& s, RunContext& ctx,
                                     Mode mode, StepResult r);

// Records "<step id.source>" for each declared output of a step that was
// explained, dry-run or blocked, so later steps can still be described.
void registerPlaceholderOutputs(const plan::Step& s, RunContext& ctx);

}  // namespace fq::engine
