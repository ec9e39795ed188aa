// Static validation of a loaded plan: required inputs, step ids and kinds,
// known actions, and template references against what the plan declares.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/action_names.h"
#include "base/base.h"
#include "errors/errors.h"
#include "plan/plan.h"
#include "tmpl/tmpl.h"

namespace fq::plan {

namespace {

constexpr char kKindHint[] =
    "A step must have exactly one of: run, action, or http";
// "http" is accepted as an action but not advertised in the hint.
constexpr char kActionsHint[] =
    "Known actions: file.write, file.append, json.get, json.set, env.get";

// The match is exact and case-sensitive, so "File.write" is unknown.
bool knownAction(std::string_view name) {
  return std::find(base::kActionNames.begin(), base::kActionNames.end(),
                   name) != base::kActionNames.end();
}

// The checks below build their errors here, so each problem reaches the caller as a RunError with
// a type, a message and a hint that may be empty.
Error problem(const char* type, std::string message, std::string hint = "") {
  errors::RunError e;
  e.type = type;
  e.message = std::move(message);
  e.hint = std::move(hint);
  return Error(std::move(e));
}

// The texts the engine resolves, in the order they are checked.
std::vector<std::string_view> stepStrings(const Step& s) {
  // The views point into s, which must outlive the result and stay unchanged. Map values follow in
  // key order, which decides which of several bad references is reported first. The step's id,
  // name, action and outputs are not among the texts, so references in them are not checked here.
  std::vector<std::string_view> out = {s.run};
  for (const auto& [name, value] : s.params) {
    out.push_back(value);
  }
  if (s.http) {
    out.push_back(s.http->url);
    out.push_back(s.http->body);
    for (const auto& [name, value] : s.http->headers) {
      out.push_back(value);
    }
  }
  return out;
}

// The references of one kind in the texts the engine resolves for s.
std::vector<tmpl::Ref> collectRefs(const Step& s, bool step) {
  std::vector<tmpl::Ref> refs;
  for (std::string_view text : stepStrings(s)) {
    for (tmpl::Ref& ref : tmpl::FindRefsOfKind(text, step)) {
      refs.push_back(std::move(ref));
    }
  }
  return refs;
}

// What the steps checked so far declare, by step id.
struct SeenSteps {
  // Keys view the ids inside the plan's steps and values are indexes into that list, so the steps
  // must not move or change while this is in use.
  std::unordered_map<std::string_view, size_t> positions;
  // Only steps that declare at least one output.
  std::unordered_map<std::string_view, const StringMap*> outputs;
};

Expected<void> checkRequiredInputs(const Plan& p, const StringMap& provided) {
  for (const auto& [name, in] : p.inputs) {
    // A provided input counts by its key alone, so an empty value satisfies the check. An empty
    // default counts as no default. Inputs are visited in name order, so the first missing name in
    // that order is reported.
    if (in.required && !provided.contains(name) && in.default_value.empty()) {
      return problem(errors::kValidationError,
                     "missing required input " + base::Quote(name),
                     "Provide --input " + name + "=<value>");
    }
  }
  return {};
}

Expected<void> checkKind(const Step& s) {
  // Each test adds 0 or 1: run and action count when not empty, http as soon as the mapping is
  // present. A step with run "ls" and an http mapping gives 2 and fails; an empty http mapping
  // gives 1 and fails on its url instead.
  int kinds = !s.run.empty() + !s.action.empty() + s.http.has_value();
  std::string id = base::Quote(s.id);
  if (kinds > 1) {
    return problem(errors::kValidationError,
                   "step " + id + " has multiple of run/action/http",
                   kKindHint);
  }
  if (kinds == 0) {
    return problem(errors::kValidationError,
                   "step " + id + " has none of run/action/http", kKindHint);
  }
  if (s.http && s.http->url.empty()) {
    return problem(errors::kValidationError,
                   "step " + id + ": http requires a url");
  }
  if (!s.action.empty() && !knownAction(s.action)) {
    return problem(errors::kToolNotFound,
                   "step " + id + ": unknown action " + base::Quote(s.action),
                   kActionsHint);
  }
  return {};
}

Expected<void> checkStepRef(const Step& s, size_t i, const tmpl::Ref& ref,
                            const SeenSteps& seen) {
  std::string id = base::Quote(s.id);
  std::string ref_id = base::Quote(ref.step_id);
  auto pos = seen.positions.find(ref.step_id);
  // Steps are entered in plan order, so a reference to a step further down the plan is not found
  // and is reported as unknown.
  if (pos == seen.positions.end()) {
    return problem(errors::kValidationError,
                   "step " + id + " references unknown step " + ref_id);
  }
  // Steps before index i hold smaller positions: at i = 2 they have 0 or 1, and only the step
  // itself has 2.
  if (pos->second >= i) {
    return problem(errors::kValidationError,
                   "step " + id + " has forward reference to step " + ref_id);
  }
  auto outputs = seen.outputs.find(ref.step_id);
  if (outputs == seen.outputs.end()) {
    return problem(
        errors::kValidationError,
        "step " + id + " references step " + ref_id + " which has no outputs");
  }
  if (!outputs->second->contains(ref.name)) {
    return problem(errors::kValidationError,
                   "step " + id + " references non-existent output " +
                       base::Quote(ref.name) + " on step " + ref_id);
  }
  return {};
}

Expected<void> checkRefs(const Plan& p, const Step& s, size_t i,
                         const SeenSteps& seen) {
  // Step references in all the texts come before any input reference, so a bad step reference in a
  // header is reported ahead of an unknown input in the url.
  for (const tmpl::Ref& ref : collectRefs(s, true)) {
    Expected<void> ok = checkStepRef(s, i, ref, seen);
    if (!ok.ok()) {
      return ok;
    }
  }
  for (const tmpl::Ref& ref : collectRefs(s, false)) {
    // Only the plan's declared inputs count here; a value provided for an undeclared name does not
    // help.
    if (!p.inputs.contains(ref.name)) {
      return problem(errors::kValidationError,
                     "step " + base::Quote(s.id) +
                         " references unknown input " + base::Quote(ref.name));
    }
  }
  return {};
}

Expected<void> checkStep(const Plan& p, const Step& s, size_t i,
                         SeenSteps& seen) {
  if (s.id.empty()) {
    return problem(errors::kValidationError,
                   "step at index " + std::to_string(i) + " has no id");
  }
  // The step enters the seen ids before its own references are looked at, so
  // a reference to itself reads as a forward reference.
  if (!seen.positions.try_emplace(s.id, i).second) {
    return problem(errors::kValidationError,
                   "duplicate step id " + base::Quote(s.id));
  }
  Expected<void> ok = checkKind(s);
  if (ok.ok()) {
    ok = checkRefs(p, s, i, seen);
  }
  // Outputs are entered only once the step has passed, as a pointer into the plan's own map. An
  // absent and an empty mapping both stay out, so a later reference to either reads as "has no
  // outputs".
  if (ok.ok() && s.outputs && !s.outputs->empty()) {
    seen.outputs.emplace(s.id, &*s.outputs);
  }
  return ok;
}

}  // namespace

// Required inputs are checked first, then the steps in plan order, since each step's references
// are resolved against what the earlier ones left in seen. The first problem ends the run. A plan
// without steps passes, because that check belongs to loading.
Expected<void> Validate(const Plan& p, const StringMap* provided_inputs) {
  if (provided_inputs) {
    Expected<void> ok = checkRequiredInputs(p, *provided_inputs);
    if (!ok.ok()) {
      return ok;
    }
  }
  SeenSteps seen;
  for (size_t i = 0; i < p.steps.size(); ++i) {
    Expected<void> ok = checkStep(p, p.steps[i], i, seen);
    if (!ok.ok()) {
      return ok;
    }
  }
  return {};
}

}  // namespace fq::plan
