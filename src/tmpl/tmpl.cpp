// Resolve: replaces step output references, then input references.
#include "tmpl/tmpl.h"

#include <optional>

#include <re2/re2.h>

#include "base/base.h"

namespace fq::tmpl {

namespace {

// Latin-1 makes every byte one character, so a name may hold any byte but the
// excluded ones (valid UTF-8 matches as before; stray bytes no longer end a
// name).
RE2::Options patternOptions() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  return opts;
}

const RE2& stepRefRe() {
  static const RE2 re(R"(\$\{\{steps\.([^.}]+)\.outputs\.([^}]+)\}\})",
                      patternOptions());
  return re;
}

const RE2& inputRefRe() {
  static const RE2 re(R"(\$\{\{inputs\.([^}]+)\}\})", patternOptions());
  return re;
}

// The value for one match (captures 1..n), or the error text that leaves the
// match in place.
struct Lookup {
  const std::string* value = nullptr;
  std::string error;
};

Lookup lookupStepOutput(const re2::StringPiece* groups, const Context& ctx) {
  std::string id(groups[1].data(), groups[1].size());
  std::string name(groups[2].data(), groups[2].size());
  auto step = ctx.step_outputs.find(id);
  if (step == ctx.step_outputs.end()) {
    return {nullptr, "unresolved step reference " + base::Quote(id)};
  }
  auto out = step->second.find(name);
  if (out == step->second.end()) {
    return {nullptr, "unresolved output " + base::Quote(name) + " on step " +
                         base::Quote(id)};
  }
  return {&out->second, ""};
}

Lookup lookupInput(const re2::StringPiece* groups, const Context& ctx) {
  std::string name(groups[1].data(), groups[1].size());
  if (ctx.inputs != nullptr) {
    auto in = ctx.inputs->find(name);
    if (in != ctx.inputs->end()) {
      return {&in->second, ""};
    }
  }
  return {nullptr, "unresolved input " + base::Quote(name)};
}

// One pass: every match of re in s, left to right and non-overlapping, is
// replaced by its value; inserted values are not scanned again. Returns the
// error of the rightmost match without a value, if any.
template <class LookupFn>
Expected<std::string> replaceAll(std::string_view s, const RE2& re,
                                 LookupFn lookup, const Context& ctx) {
  constexpr int kMaxGroups = 3;
  re2::StringPiece groups[kMaxGroups];
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  const re2::StringPiece text(s.data(), s.size());
  std::string out;
  std::optional<std::string> last_error;
  size_t pos = 0;
  while (pos < s.size() &&
         re.Match(text, pos, s.size(), RE2::UNANCHORED, groups, ngroups)) {
    const size_t start = groups[0].data() - s.data();
    const size_t end = start + groups[0].size();
    out.append(s, pos, start - pos);
    Lookup found = lookup(groups, ctx);
    if (found.value != nullptr) {
      out.append(*found.value);
    } else {
      out.append(s, start, end - start);
      last_error = std::move(found.error);
    }
    pos = end;
  }
  if (last_error) {
    return Error(std::move(*last_error));
  }
  out.append(s, pos, std::string_view::npos);
  return out;
}

// Appends every match of re in s[from, to) as a reference.
void collectRefs(std::string_view s, size_t from, size_t to, const RE2& re,
                 bool step, std::vector<Ref>& out) {
  re2::StringPiece groups[3];
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  const re2::StringPiece text(s.data(), s.size());
  while (from < to &&
         re.Match(text, from, to, RE2::UNANCHORED, groups, ngroups)) {
    Ref ref;
    ref.begin = groups[0].data() - s.data();
    ref.end = ref.begin + groups[0].size();
    ref.step = step;
    ref.step_id = step ? std::string(groups[1].data(), groups[1].size()) : "";
    const re2::StringPiece& name = groups[step ? 2 : 1];
    ref.name.assign(name.data(), name.size());
    from = ref.end;
    out.push_back(std::move(ref));
  }
}

}  // namespace

std::vector<Ref> FindRefs(std::string_view s) {
  std::vector<Ref> steps;
  if (s.find("${{") == std::string_view::npos) {
    return steps;
  }
  collectRefs(s, 0, s.size(), stepRefRe(), true, steps);
  std::vector<Ref> all;
  size_t gap = 0;
  for (Ref& step : steps) {
    collectRefs(s, gap, step.begin, inputRefRe(), false, all);
    gap = step.end;
    all.push_back(std::move(step));
  }
  collectRefs(s, gap, s.size(), inputRefRe(), false, all);
  return all;
}

Expected<std::string> Resolve(std::string_view s, const Context& ctx) {
  // Every reference starts with "${{"; most texts hold none.
  if (s.find("${{") == std::string_view::npos) {
    return std::string(s);
  }
  Expected<std::string> steps =
      replaceAll(s, stepRefRe(), lookupStepOutput, ctx);
  if (!steps.ok()) {
    return steps;
  }
  return replaceAll(*steps, inputRefRe(), lookupInput, ctx);
}

}  // namespace fq::tmpl
