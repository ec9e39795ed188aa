// Loads the input as a plan and validates what loads, without an input map,
// with an empty one and with every declared input given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plan/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fq::plan::StringMap;
  fq::Expected<fq::plan::Plan> p = fq::plan::Load(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p.ok()) {
    return 0;
  }
  const StringMap none;
  StringMap all;
  for (const auto& [name, input] : p->inputs) {
    all[name] = "x";
  }
  const StringMap* const maps[] = {nullptr, &none, &all};
  for (const StringMap* inputs : maps) {
    (void)fq::plan::Validate(*p, inputs).ok();
  }
  return 0;
}
