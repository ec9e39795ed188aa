// Template references ${{inputs.NAME}} and ${{steps.ID.outputs.NAME}}, and
// Resolve.
#pragma once

#include <map>
#include <string>
#include <string_view>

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

}  // namespace fq::tmpl
