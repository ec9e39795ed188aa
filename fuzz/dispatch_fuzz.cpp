// Reads the input as one JSON-RPC request, dispatches it without a plan
// directory and checks that the encoded response is valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/request_filter.h"
#include "mcp/dispatch.h"

namespace {

// Every response is read back: the writer must never emit a text that a
// client cannot parse (a bad escape, invalid UTF-8, a bare NaN).
void checkEncoded(const fq::mcp::JSONRPCResponse& resp) {
  std::string text = fq::mcp::encodeResponse(resp);
  if (!nlohmann::json::accept(text)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<fq::mcp::JSONRPCRequest> req = fq::mcp::decodeRequest(text);
  (void)fq::mcp::decodeFirstRequest(text);
  if (!req) {
    checkEncoded(fq::mcp::parseErrorResponse());
    return 0;
  }
  if (fq::fuzz::mustSkip(*req)) {
    return -1;
  }
  std::optional<fq::mcp::JSONRPCResponse> resp =
      fq::mcp::answerMessage(std::move(*req), {fq::fuzz::kWorkDir, ""});
  if (resp) {
    checkEncoded(*resp);
  }
  return 0;
}
