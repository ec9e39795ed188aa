// Resolve: replaces step output references, then input references.
#include "tmpl/tmpl.h"

#include <optional>

#include "base/base.h"

namespace fq::tmpl {

namespace {

// A reference found in a text: its byte range and its names, viewing the text.
struct Match {
  size_t begin = 0;
  size_t end = 0;
  std::string_view step_id;  // empty for an input reference
  std::string_view name;
};

// One scan of a text for references. The next "}" is remembered, so that
// texts full of openings that never close are still read once.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // The leftmost reference of one kind at or after from; from never
  // decreases between calls.
  std::optional<Match> nextRef(size_t from, bool step);

 private:
  std::optional<Match> stepRefAt(size_t i);
  std::optional<Match> inputRefAt(size_t i);
  std::optional<std::string_view> closingNameAt(size_t i);
  size_t closeAt(size_t i);

  std::string_view s_;
  std::optional<size_t> close_;  // the first "}" at or after an earlier i
};

// The first "}" at or after i. A remembered "}" at or after i is that one:
// none stands between the earlier, smaller i and it.
size_t Scanner::closeAt(size_t i) {
  if (!close_ || (*close_ != std::string_view::npos && *close_ < i)) {
    close_ = s_.find('}', i);
  }
  return *close_;
}

// The bytes of s from i up to end, when there is at least one and end is
// found; a name may hold any other byte, so the validator and the run agree
// on texts that are not UTF-8.
std::optional<std::string_view> nameUpTo(std::string_view s, size_t i,
                                         size_t end) {
  if (end == std::string_view::npos || end == i) {
    return std::nullopt;
  }
  return s.substr(i, end - i);
}

// NAME}} at i: the name that closes a reference, holding no "}".
std::optional<std::string_view> Scanner::closingNameAt(size_t i) {
  std::optional<std::string_view> name = nameUpTo(s_, i, closeAt(i));
  if (!name || s_.substr(i + name->size(), 2) != "}}") {
    return std::nullopt;
  }
  return name;
}

// ${{steps.ID.outputs.NAME}} at i: ID holds no "." or "}", NAME no "}".
std::optional<Match> Scanner::stepRefAt(size_t i) {
  constexpr std::string_view kOpen = "${{steps.";
  constexpr std::string_view kOutputs = ".outputs.";
  if (!s_.substr(i).starts_with(kOpen)) {
    return std::nullopt;
  }
  size_t at = i + kOpen.size();
  // This search ends at the latest at the "." of the next "${{steps.", so
  // the searches of one text do not overlap.
  std::optional<std::string_view> id =
      nameUpTo(s_, at, s_.find_first_of(".}", at));
  if (!id || !s_.substr(at + id->size()).starts_with(kOutputs)) {
    return std::nullopt;
  }
  at += id->size() + kOutputs.size();
  std::optional<std::string_view> name = closingNameAt(at);
  if (!name) {
    return std::nullopt;
  }
  return Match{i, at + name->size() + 2, *id, *name};
}

// ${{inputs.NAME}} at i: NAME holds no "}".
std::optional<Match> Scanner::inputRefAt(size_t i) {
  constexpr std::string_view kOpen = "${{inputs.";
  if (!s_.substr(i).starts_with(kOpen)) {
    return std::nullopt;
  }
  const size_t at = i + kOpen.size();
  std::optional<std::string_view> name = closingNameAt(at);
  if (!name) {
    return std::nullopt;
  }
  return Match{i, at + name->size() + 2, {}, *name};
}

std::optional<Match> Scanner::nextRef(size_t from, bool step) {
  for (size_t i = s_.find("${{", from); i != std::string_view::npos;
       i = s_.find("${{", i + 1)) {
    std::optional<Match> m = step ? stepRefAt(i) : inputRefAt(i);
    if (m) {
      return m;
    }
  }
  return std::nullopt;
}

// The value for one reference, or the error text that leaves it in place.
struct Lookup {
  const std::string* value = nullptr;
  std::string error;
};

Lookup lookupStepOutput(const Match& m, const Context& ctx) {
  std::string id(m.step_id);
  std::string name(m.name);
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

Lookup lookupInput(const Match& m, const Context& ctx) {
  std::string name(m.name);
  if (ctx.inputs != nullptr) {
    auto in = ctx.inputs->find(name);
    if (in != ctx.inputs->end()) {
      return {&in->second, ""};
    }
  }
  return {nullptr, "unresolved input " + base::Quote(name)};
}

// One pass: every reference of one kind in s, left to right and
// non-overlapping, is replaced by its value; inserted values are not scanned
// again. Returns the error of the rightmost reference without a value, if any.
template <class LookupFn>
Expected<std::string> replaceAll(std::string_view s, bool step, LookupFn lookup,
                                 const Context& ctx) {
  std::string out;
  std::optional<std::string> last_error;
  size_t pos = 0;
  Scanner scan(s);
  for (std::optional<Match> m = scan.nextRef(pos, step); m;
       m = scan.nextRef(pos, step)) {
    out.append(s, pos, m->begin - pos);
    Lookup found = lookup(*m, ctx);
    if (found.value != nullptr) {
      out.append(*found.value);
    } else {
      out.append(s, m->begin, m->end - m->begin);
      last_error = std::move(found.error);
    }
    pos = m->end;
  }
  if (last_error) {
    return Error(std::move(*last_error));
  }
  out.append(s, pos, std::string_view::npos);
  return out;
}

// Appends every reference of one kind in s[from, to) to out.
void collectRefs(std::string_view s, size_t from, size_t to, bool step,
                 std::vector<Ref>& out) {
  Scanner scan(s.substr(0, to));
  for (std::optional<Match> m = scan.nextRef(from, step); m;
       m = scan.nextRef(m->end, step)) {
    Ref ref;
    ref.begin = m->begin;
    ref.end = m->end;
    ref.step = step;
    ref.step_id = m->step_id;
    ref.name = m->name;
    out.push_back(std::move(ref));
  }
}

}  // namespace

std::vector<Ref> FindRefsOfKind(std::string_view s, bool step) {
  std::vector<Ref> out;
  collectRefs(s, 0, s.size(), step, out);
  return out;
}

std::vector<Ref> FindRefs(std::string_view s) {
  std::vector<Ref> steps = FindRefsOfKind(s, true);
  std::vector<Ref> all;
  size_t gap = 0;
  for (Ref& step : steps) {
    collectRefs(s, gap, step.begin, false, all);
    gap = step.end;
    all.push_back(std::move(step));
  }
  collectRefs(s, gap, s.size(), false, all);
  return all;
}

const std::string* ValueOf(const Ref& ref, const Context& ctx) {
  if (!ref.step) {
    if (ctx.inputs == nullptr) {
      return nullptr;
    }
    auto in = ctx.inputs->find(ref.name);
    return in == ctx.inputs->end() ? nullptr : &in->second;
  }
  auto step = ctx.step_outputs.find(ref.step_id);
  if (step == ctx.step_outputs.end()) {
    return nullptr;
  }
  auto out = step->second.find(ref.name);
  return out == step->second.end() ? nullptr : &out->second;
}

Substituted Substitute(std::string_view s, const std::vector<Ref>& refs,
                       const Context& ctx) {
  Substituted out;
  size_t pos = 0;
  for (const Ref& ref : refs) {
    out.text.append(s, pos, ref.begin - pos);
    const std::string* value = ValueOf(ref, ctx);
    const size_t begin = out.text.size();
    if (value != nullptr) {
      out.text += *value;
    } else {
      out.text.append(s, ref.begin, ref.end - ref.begin);
    }
    out.spans.emplace_back(begin, out.text.size());
    pos = ref.end;
  }
  out.text.append(s, pos, std::string_view::npos);
  return out;
}

Expected<std::string> Resolve(std::string_view s, const Context& ctx) {
  // Every reference starts with "${{"; most texts hold none.
  if (s.find("${{") == std::string_view::npos) {
    return std::string(s);
  }
  Expected<std::string> steps = replaceAll(s, true, lookupStepOutput, ctx);
  if (!steps.ok()) {
    return steps;
  }
  return replaceAll(*steps, false, lookupInput, ctx);
}

}  // namespace fq::tmpl
