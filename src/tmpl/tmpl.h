// Template references ${{inputs.NAME}} and ${{steps.ID.outputs.NAME}}, and
// Resolve.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace fq::tmpl {

using StringMap = std::map<std::string, std::string>;

// The values visible to references during one run.
struct Context {
  // The run's input map itself, owned by the run context; never null in a run.
  const StringMap* inputs = nullptr;
  // Per step id, output name to value, filled in as steps finish.
  std::map<std::string, StringMap> step_outputs;
};

// Replaces every step output reference, then every input reference. On failure
// the error of the rightmost unresolved reference of the failing pass.
Expected<std::string> Resolve(std::string_view s, const Context& ctx);

// Where a reference stands in a shell command, as sh reads it. The first
// four take an expansion of a variable; at the last three sh would not expand
// one, so a reference there is refused.
enum class Place {
  kUnquoted,    // shell code: "${VAR}" keeps the value one word
  kDouble,      // inside "..." or a here-document that expands: ${VAR}
  kSingle,      // inside '...': '"${VAR}"' leaves the quotes and returns
  kArithmetic,  // $(( )), $[ ], (( )), ${x:offset}, ${x[i]}: evaluated
  kComment,
  kEscaped,       // directly after a backslash
  kQuotedHeredoc  // a here-document whose delimiter is quoted
};

// One reference of a text, found before any substitution.
struct Ref {
  size_t begin = 0;  // byte range of the reference text
  size_t end = 0;
  bool step = false;  // a step output reference, else an input reference
  std::string step_id;
  std::string name;  // the output name or the input name
  Place place = Place::kUnquoted;
  // The reference begins a shell word (also just inside an opening quote or
  // a ${x:-word} that begins one), where a value could pass for an option.
  bool word_start = false;
};

// The references of one kind in s, step output references when step is true
// and input references otherwise, left to right and non-overlapping: what one
// pass of Resolve replaces. Names may hold any byte but the delimiters.
std::vector<Ref> FindRefsOfKind(std::string_view s, bool step);

// The step output references, then the input references between them, in
// text order: what Resolve replaces as long as no inserted value joins the
// text around it into a reference of its own.
std::vector<Ref> FindRefs(std::string_view s);

// The value a reference stands for in ctx; null when there is none yet.
const std::string* ValueOf(const Ref& ref, const Context& ctx);

// s with each of refs (as FindRefs gives them) replaced by its value, or
// left as written when it has none, and the byte range each value took.
struct Substituted {
  std::string text;
  std::vector<std::pair<size_t, size_t>> spans;  // one per reference
};

Substituted Substitute(std::string_view s, const std::vector<Ref>& refs,
                       const Context& ctx);

// FindRefs with the place of each reference in the shell command s, in one
// pass over s. Only which text replaces a reference depends on it: a wrong
// guess gives a wrong text, never a value read as shell code.
std::vector<Ref> LexShell(std::string_view s);

// The text that stands for the variable var at place p (kUnquoted, kDouble,
// kSingle or kArithmetic).
std::string Expansion(std::string_view var, Place p);

// Why value may not stand at ref, quoted for a message; empty when it may.
// NUL never; a leading "-" not where a word begins; inside '...' (most
// often another program's text) no quote, $, `, \, CR or LF; in arithmetic
// only a decimal integer.
std::string Refusal(std::string_view value, const Ref& ref);

}  // namespace fq::tmpl
