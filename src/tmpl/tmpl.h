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

// Where a reference stands in a shell command: inside '...' or "..." of the
// top-level shell, or anywhere else (command substitutions, parameter
// expansions, backquotes, here-documents, comments, after a backslash).
enum class Quoting { kUnquoted, kSingle, kDouble };

// One reference of a text, found before any substitution.
struct Ref {
  size_t begin = 0;  // byte range of the reference text
  size_t end = 0;
  bool step = false;  // a step output reference, else an input reference
  std::string step_id;
  std::string name;  // the output name or the input name
  Quoting quoting = Quoting::kUnquoted;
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

// FindRefs with the quoting of each reference in the shell command s. Where
// the command is too involved to follow (here-documents, `case` inside a
// substitution), every later reference counts as unquoted.
std::vector<Ref> LexShell(std::string_view s);

// What keeps value from standing as data at a place with quoting q, quoted
// for a message (";" or a leading "-"); empty when it may stand there.
// Unquoted, only letters, marks, decimal digits and _.,:/@%+=- may; quoted,
// anything but quotes, $, `, \, CR, LF and NUL. A leading "-" may not,
// unless the value is a decimal number.
std::string Refusal(std::string_view value, Quoting q);

}  // namespace fq::tmpl
