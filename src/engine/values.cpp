// Values in shell steps and file paths: the FQ_ environment variables of
// every run, and what runs with hostile values refuse.
#include <algorithm>
#include <map>
#include <string_view>

#include "base/action_names.h"
#include "base/base.h"
#include "engine/steps.h"

namespace fq::engine {

namespace {

// Past these the kernel refuses to start the program: one string of the
// environment, with its NUL, and what this program adds in all.
constexpr size_t kMaxEnvString = 128 * 1024;
constexpr size_t kMaxEnvAdded = 1024 * 1024;

bool envNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// Replaces each byte outside letters, digits and "_" with "_", so the length stays the same but
// the mapping loses information: "a-b" and "a.b" both become "a_b". sharedVariable catches
// references affected by such a clash.
std::string envPart(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (!envNameChar(c)) {
      c = '_';
    }
  }
  return out;
}

constexpr char kInputPrefix[] = "FQ_INPUT_";
constexpr char kStepPrefix[] = "FQ_STEP_";

std::string inputVar(const std::string& name) {
  return kInputPrefix + envPart(name);
}

// The "_" between the parts can also occur inside them: step "a_b" with output "c" and step "a"
// with output "b_c" both give FQ_STEP_a_b_c.
std::string stepVar(const std::string& id, const std::string& output) {
  return kStepPrefix + envPart(id) + "_" + envPart(output);
}

// Must build the same name as stepEnv, because expandRefs puts this name in the command and
// stepEnv sets the variable that the shell then reads.
std::string varOf(const tmpl::Ref& ref) {
  return ref.step ? stepVar(ref.step_id, ref.name) : inputVar(ref.name);
}

const std::string* valueOf(const tmpl::Ref& ref, const RunContext& ctx) {
  return tmpl::ValueOf(ref, ctx.tmpl_ctx);
}

// Where sh would not expand a reference, as a message says it; null where
// it would.
const char* unexpandedPlace(tmpl::Place p) {
  switch (p) {
    case tmpl::Place::kComment:
      return "in a comment";
    case tmpl::Place::kEscaped:
      return "directly after a backslash";
    case tmpl::Place::kQuotedHeredoc:
      return "in a here-document whose delimiter is quoted";
    // References inside single quotes land here too: they are not refused for their place, and
    // expandRefs passes the place on to tmpl::Expansion.
    default:
      return nullptr;
  }
}

std::string readItAs(const tmpl::Ref& ref) {
  return "; the plan can read the value as " + base::Quote("$" + varOf(ref)) +
         " instead";
}

// Why a reference cannot stand where it is, whatever its value; empty when
// it can.
std::string placeRefusal(const tmpl::Ref& ref, const std::string& where) {
  const char* place = unexpandedPlace(ref.place);
  if (place == nullptr) {
    return "";
  }
  return subjectOf(ref) + " stands where sh would not expand it (" + place +
         ") in the " + where + readItAs(ref);
}

// Turns the reason from tmpl::Refusal into a message, or gives an empty string when the value may
// stand. The order of the cases matters: arithmetic comes first, and neither it nor the
// leading-character case suggests reading the variable instead.
std::string shellRefusal(const tmpl::Ref& ref, const std::string& value,
                         const std::string& where) {
  const std::string bad = tmpl::Refusal(value, ref);
  if (bad.empty()) {
    return "";
  }
  if (ref.place == tmpl::Place::kArithmetic) {
    return subjectOf(ref) + " holds " + bad + ", and the " + where +
           " evaluates it as arithmetic";
  }
  // Depends on the wording of tmpl::Refusal: if its text stopped beginning with "a leading", these
  // values would get the general message below.
  if (bad.starts_with("a leading")) {
    return subjectOf(ref) + " holds " + bad +
           " where it begins a word of the " + where +
           ", so a command could take it for an option; the plan " +
           "can put \"--\" before it, or check the value";
  }
  const char* inside =
      ref.place == tmpl::Place::kSingle ? " (inside single quotes there)" : "";
  return subjectOf(ref) + " holds " + bad + ", which the " + where +
         " cannot take" + inside + readItAs(ref);
}

tmpl::Substituted substitute(std::string_view s,
                             const std::vector<tmpl::Ref>& refs,
                             const RunContext& ctx) {
  return tmpl::Substitute(s, refs, ctx.tmpl_ctx);
}

// Whether a ".." segment of path overlaps [begin, end).
bool climbsAt(const std::string& path, size_t begin, size_t end) {
  size_t seg = 0;
  // Visits the segments [seg, slash) between slashes. The "<=" lets a path that ends in "/" yield
  // a last, empty segment, which matches nothing.
  while (seg <= path.size()) {
    size_t slash = path.find('/', seg);
    if (slash == std::string::npos) {
      slash = path.size();
    }
    // Both ranges are half-open. With "out/" before the value "../k", the span [4,8) overlaps the
    // segment [4,6). With "out/." before the value ".", the span [5,6) overlaps it as well, so a
    // ".." that is only completed by a value counts. An empty value at the start of a ".." the
    // plan wrote itself, span [4,4), does not.
    if (path.compare(seg, slash - seg, "..") == 0 && begin < slash &&
        end > seg) {
      return true;
    }
    seg = slash + 1;
  }
  return false;
}

// The first checked reference, not at the start of the path, whose value
// makes or joins a ".." segment.
const tmpl::Ref* climbingRef(const std::vector<tmpl::Ref>& refs,
                             const tmpl::Substituted& sub, Mode mode) {
  for (size_t k = 0; k < refs.size(); ++k) {
    const tmpl::Ref& ref = refs[k];
    // ref.begin is an offset in the written text while the spans are offsets in the substituted
    // one, and spans[k] belongs to refs[k]. A reference that follows an empty one at the start is
    // therefore still checked.
    if (ref.begin != 0 && checked(ref, mode) &&
        climbsAt(sub.text, sub.spans[k].first, sub.spans[k].second)) {
      return &ref;
    }
  }
  return nullptr;
}

std::string climbMessage(const tmpl::Ref& ref) {
  return subjectOf(ref) +
         " would lead the path out of its place with a \"..\" segment; only "
         "a reference at the start of a path may choose where it leads";
}

// Sets no step id; stepInputRefusal names the step inside the message instead.
errors::RunError validationError(std::string message) {
  errors::RunError e;
  e.type = errors::kValidationError;
  e.message = std::move(message);
  return e;
}

// The refusal of the first reference misplaced or input refused in one
// step, or empty.
std::string stepInputRefusal(const plan::Step& s, const StepRefs& refs,
                             const RunContext& ctx) {
  const std::string where = "command of step " + base::Quote(s.id);
  // A misplaced reference is refused even if it names a step output, since its place is known
  // before anything runs. Values are tested here for inputs only; expandRefs tests the outputs
  // once the step runs. An input without a value passes here.
  for (const tmpl::Ref& ref : refs.run) {
    std::string why = placeRefusal(ref, where);
    const std::string* value = valueOf(ref, ctx);
    if (why.empty() && !ref.step && value != nullptr) {
      why = shellRefusal(ref, *value, where);
    }
    if (!why.empty()) {
      return why;
    }
  }
  for (const auto& [name, path_refs] : refs.paths) {
    // at() finds the parameter because preparePlan took these names from the params of the same
    // step.
    const tmpl::Substituted sub = substitute(s.params.at(name), path_refs, ctx);
    // Step outputs are not known yet; they are checked when the step runs.
    const tmpl::Ref* ref = climbingRef(path_refs, sub, Mode::kExplain);
    if (ref != nullptr) {
      return climbMessage(*ref) + " (param " + base::Quote(name) + " of step " +
             base::Quote(s.id) + ")";
    }
  }
  return "";
}

// Where a variable name stands as a whole word in the text.
bool namesWord(const std::string& text, const std::string& name) {
  // Continues one byte after a rejected hit, so a later whole word is still found. FQ_INPUT_a is
  // not found in "$FQ_INPUT_ab" because "b" continues the name, but it is found in
  // "${FQ_INPUT_a}".
  for (size_t at = text.find(name); at != std::string::npos;
       at = text.find(name, at + 1)) {
    const size_t end = at + name.size();
    if ((at == 0 || !envNameChar(text[at - 1])) &&
        (end == text.size() || !envNameChar(text[end]))) {
      return true;
    }
  }
  return false;
}

// Variables in the order they were first added; a later value replaces an
// earlier one of the same name.
class OrderedVars {
 public:
  void Add(std::string name, const std::string& value) {
    // The index stored is the slot that emplace_back fills next. try_emplace copies the name, so
    // it can still be moved afterwards; nothing is erased, so stored indexes stay valid.
    auto [at, added] = index_.try_emplace(name, vars_.size());
    if (added) {
      vars_.emplace_back(std::move(name), value);
    } else {
      vars_[at->second].second = value;
    }
  }

  std::vector<std::pair<std::string, std::string>>& vars() { return vars_; }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
  std::map<std::string, size_t> index_;
};

// The steps that published outputs so far, in plan order.
std::vector<std::pair<size_t, const std::string*>> publishedSteps(
    const PreparedPlan& pp, const RunContext& ctx) {
  std::vector<std::pair<size_t, const std::string*>> steps;
  // The pointers refer to keys inside ctx, so the result must not be used after step_outputs
  // changes. Plan order decides which value wins in stepEnv when two outputs share a variable
  // name.
  for (const auto& [id, outputs] : ctx.tmpl_ctx.step_outputs) {
    auto at = pp.position.find(id);
    steps.emplace_back(at == pp.position.end() ? 0 : at->second, &id);
  }
  std::sort(steps.begin(), steps.end());
  return steps;
}

// The file parameters of the file and JSON actions: "path" of the JSON
// actions is a key path inside the document.
bool isGuardedPath(const std::string& action, const std::string& param) {
  if (action == base::kFileWrite || action == base::kFileAppend) {
    return param == "path";
  }
  return (action == base::kJSONGet || action == base::kJSONSet) &&
         param == "file";
}

}  // namespace

std::string subjectOf(const tmpl::Ref& ref) {
  if (ref.step) {
    return "output " + base::Quote(ref.name) + " of step " +
           base::Quote(ref.step_id);
  }
  return "input " + base::Quote(ref.name);
}

bool checked(const tmpl::Ref& ref, Mode mode) {
  return !ref.step || mode == Mode::kRun;
}

Expected<void> sameAsWritten(const std::string& resolved,
                             const tmpl::Substituted& sub) {
  if (resolved != sub.text) {
    return Error("a value would join the text around it into a reference");
  }
  return {};
}

const StepRefs& PreparedPlan::Of(size_t step) const {
  // Runs without hostile values have empty refs, so each step gets this shared empty entry. It is
  // static so that the returned reference stays valid.
  static const StepRefs none;
  return step < refs.size() ? refs[step] : none;
}

PreparedPlan preparePlan(const plan::Plan& p, const RunContext& ctx) {
  // Keeps a reference to p, so the plan must outlive the result.
  PreparedPlan pp{p, {}, {}};
  for (size_t k = 0; k < p.steps.size(); ++k) {
    pp.position.emplace(p.steps[k].id, k);
  }
  // Positions are filled before this return because stepEnv needs them in every run.
  if (!ctx.hostile_values) {
    return pp;
  }
  for (const plan::Step& s : p.steps) {
    StepRefs refs;
    refs.run = tmpl::LexShell(s.run);
    for (const auto& [name, value] : s.params) {
      // Only action steps have guarded paths. Each step still pushes an entry, even an empty one,
      // so that refs[k] belongs to steps[k].
      if (s.run.empty() && !s.http && isGuardedPath(s.action, name)) {
        refs.paths.emplace(name, tmpl::FindRefs(value));
      }
    }
    pp.refs.push_back(std::move(refs));
  }
  return pp;
}

Expected<void> checkCallerInputs(const PreparedPlan& pp,
                                 const RunContext& ctx) {
  // Without hostile values refs is empty, so nothing is checked and the call succeeds.
  for (size_t k = 0; k < pp.refs.size(); ++k) {
    std::string why = stepInputRefusal(pp.plan.steps[k], pp.refs[k], ctx);
    if (!why.empty()) {
      return Error(validationError(std::move(why)));
    }
  }
  return {};
}

// Copies the written text between references and puts an expansion where each reference stood.
// Values are read only to be checked and never enter the command. The references must be in
// ascending order without overlap, or ref.begin - pos would wrap around.
Expected<std::string> expandRefs(const std::string& written,
                                 const std::vector<tmpl::Ref>& refs,
                                 const RunContext& ctx, Mode mode) {
  std::string command;
  size_t pos = 0;
  for (const tmpl::Ref& ref : refs) {
    const std::string* value = valueOf(ref, ctx);
    // A missing value is no error here: resolveCommand resolves the template first and returns
    // that failure itself.
    if (value != nullptr && checked(ref, mode)) {
      std::string why = shellRefusal(ref, *value, "command");
      if (!why.empty()) {
        return Error(std::move(why));
      }
    }
    command.append(written, pos, ref.begin - pos);
    command += tmpl::Expansion(varOf(ref), ref.place);
    pos = ref.end;
  }
  command.append(written, pos, std::string::npos);
  return command;
}

Expected<void> checkPathValues(const std::string& written,
                               const std::vector<tmpl::Ref>& refs,
                               const RunContext& ctx, Mode mode,
                               const std::string& path) {
  if (!ctx.hostile_values) {
    return {};
  }
  const tmpl::Substituted sub = substitute(written, refs, ctx);
  const tmpl::Ref* ref = climbingRef(refs, sub, mode);
  if (ref != nullptr) {
    return Error(climbMessage(*ref));
  }
  // The search above looked at sub.text, so its result holds for the real path only if the two are
  // equal.
  return sameAsWritten(path, sub);
}

const std::vector<std::string>& clearedVars() {
  static const std::vector<std::string> prefixes = {kInputPrefix, kStepPrefix};
  return prefixes;
}

StepEnv stepEnv(const PreparedPlan& pp, const RunContext& ctx) {
  OrderedVars ordered;
  // Walks the declared inputs, so a value in ctx.inputs that the plan does not declare is not
  // exported. Inputs come before outputs and so have first claim on the total size.
  for (const auto& [name, input] : pp.plan.inputs) {
    auto value = ctx.inputs.find(name);
    if (value != ctx.inputs.end()) {
      ordered.Add(inputVar(name), value->second);
    }
  }
  for (const auto& [pos, id] : publishedSteps(pp, ctx)) {
    for (const auto& [name, value] : ctx.tmpl_ctx.step_outputs.at(*id)) {
      ordered.Add(stepVar(*id, name), value);
    }
  }
  std::vector<std::pair<std::string, std::string>>& vars = ordered.vars();
  StepEnv env;
  size_t total = 0;
  for (auto& [name, value] : vars) {
    // Counts "name=value" and its NUL. For the 10-byte name FQ_INPUT_a, a value of up to 131060
    // bytes reaches exactly 131072 and is kept.
    const size_t size = name.size() + 1 + value.size() + 1;
    if (value.find('\0') != std::string::npos) {
      env.left_out[name] = "its value holds a NUL byte";
    } else if (size > kMaxEnvString) {
      // Only kept variables count towards the total, so a smaller one may still fit after a larger
      // one was left out: at 1000000 bytes, one of 60000 is dropped, yet a following one of 40000
      // is kept.
      env.left_out[name] = "it is longer than 128 KiB";
    } else if (total + size > kMaxEnvAdded) {
      env.left_out[name] = "the added variables would pass 1 MiB";
    } else {
      total += size;
      env.vars.emplace(name, std::move(value));
    }
  }
  return env;
}

std::string sharedVariable(const StepEnv& env,
                           const std::vector<tmpl::Ref>& refs,
                           const RunContext& ctx) {
  // If inputs "a-b" and "a.b" hold "1" and "2", FQ_INPUT_a_b keeps the value added last, and a
  // reference to the other input is reported. Equal values pass. A variable that was left out is
  // not reported here; executeRunStep calls leftOutNamed first for that.
  for (const tmpl::Ref& ref : refs) {
    const std::string var = varOf(ref);
    auto held = env.vars.find(var);
    const std::string* value = valueOf(ref, ctx);
    if (held != env.vars.end() && value != nullptr && held->second != *value) {
      return subjectOf(ref) + " shares the variable " + var +
             " with another value";
    }
  }
  return "";
}

std::string leftOutNamed(const StepEnv& env, const std::string& command) {
  // Searches the final command, so it finds names the plan wrote itself as well as those
  // expandRefs put in. Any whole-word mention counts, whatever its quoting, and left-out variables
  // the command does not name are no error.
  for (const auto& [name, reason] : env.left_out) {
    if (namesWord(command, name)) {
      return "variable " + name + " was left out of the environment: " + reason;
    }
  }
  return "";
}

}  // namespace fq::engine
