// Resolves a text against a context taken from the same input, and lexes it
// as a shell command. The input is
// split at NUL bytes: the text first, then entries "NAME=VALUE" (an input) or
// "ID.NAME=VALUE" (an output of step ID; the first "." before the "=" splits).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tmpl/tmpl.h"

namespace {

// A few entries give every lookup outcome; more only slow the run.
constexpr int kMaxEntries = 8;

void addEntry(std::string_view entry, fq::tmpl::StringMap& inputs,
              fq::tmpl::Context& ctx) {
  size_t eq = entry.find('=');
  std::string_view key = entry.substr(0, eq);
  std::string value(eq == std::string_view::npos ? "" : entry.substr(eq + 1));
  size_t dot = key.find('.');
  if (dot == std::string_view::npos) {
    inputs[std::string(key)] = std::move(value);
    return;
  }
  ctx.step_outputs[std::string(key.substr(0, dot))]
                  [std::string(key.substr(dot + 1))] = std::move(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  size_t nul = rest.find('\0');
  std::string_view text = rest.substr(0, nul);
  fq::tmpl::StringMap inputs;
  fq::tmpl::Context ctx;
  ctx.inputs = &inputs;
  for (int i = 0; i < kMaxEntries && nul != std::string_view::npos; ++i) {
    rest.remove_prefix(nul + 1);
    nul = rest.find('\0');
    addEntry(rest.substr(0, nul), inputs, ctx);
  }
  (void)fq::tmpl::Resolve(text, ctx).ok();
  (void)fq::tmpl::LexShell(text);
  return 0;
}
