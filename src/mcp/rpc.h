// The JSON-RPC records of the tool server: requests decoded once as they are
// read, responses and their encoding. Below dispatch and the tools, which
// both take these records as they are. Private to src/mcp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "mcp/json_read.h"

namespace fq::mcp {

inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;

// The two methods whose params are read; every other method ignores them.
inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kToolsCall = "tools/call";

// A request object without an id member is a notification and gets no
// answer; one with an id but no method, holding a result or an error, is a
// client's response. The literal null and everything else are requests.
enum class MessageKind { kRequest, kNotification, kResponse };

// The params of "tools/call".
struct ToolCallParams {
  std::string name;
  // The checked JSON text of "arguments", a view into the request's text;
  // empty when absent.
  std::string_view arguments;
};

// A request decoded from one message. Its views point into source, which
// holds the message's repaired copy or else views the caller's text: while
// viewsText() holds, that text must outlive the request.
struct JSONRPCRequest {
  MessageKind kind = MessageKind::kRequest;
  std::string jsonrpc;  // as sent; never examined
  nlohmann::json id;    // null when absent
  std::string method;
  // For "initialize": the protocolVersion its params ask for; empty when
  // they name none.
  std::string protocol_version;
  // For "tools/call": its params; nullopt when they are absent, neither an
  // object nor null, or name the tool with something other than a text.
  std::optional<ToolCallParams> tool_call;
  // Kept only while views of it are held.
  CheckedJson source;

  // True when the request views the message's text, which must then stay.
  bool viewsText() const { return tool_call && !tool_call->arguments.empty(); }
};

struct RPCError {
  int64_t code = 0;
  std::string message;
};

struct JSONRPCResponse {
  std::string jsonrpc;
  nlohmann::json id;  // written as null when unset
  // Objects are written in their stored order: results that are maps are
  // built with their keys sorted.
  std::optional<nlohmann::ordered_json> result;
  // A result already encoded as compact JSON; written instead of result when
  // not empty (the fixed parts of a tool list are encoded once).
  std::string result_json;
  // A result too large to hold twice, handed to the sink as compact JSON in
  // pieces when the response is written; written instead of the others.
  std::function<void(const std::function<bool(std::string_view)>&)>
      result_stream;
  std::optional<RPCError> error;
};

// Decodes a text that holds exactly one JSON value (blanks around it allowed).
// Keys match fields exactly or ignoring letter case, later keys win, unknown
// keys are ignored; the value null is an empty request. nullopt when the text
// is not JSON, is neither an object nor null, or has a field of the wrong type.
std::optional<JSONRPCRequest> decodeRequest(std::string_view text);

// As decodeRequest for a value already checked, such as an element of a
// checked batch; its text is not read again.
std::optional<JSONRPCRequest> decodeCheckedRequest(CheckedJson json);

// As decodeRequest for the first JSON value of the text; whatever follows that
// value is not read.
std::optional<JSONRPCRequest> decodeFirstRequest(std::string_view text);

// Writes objects and lists in their stored order; scalars as the one writer
// writes generic values.
void writeOrdered(base::JsonWriter& w, const nlohmann::ordered_json& v);

// The response as compact JSON, without a line feed.
std::string encodeResponse(const JSONRPCResponse& resp);

// For a response with a result_json or result_stream: the compact JSON up to
// that result, which then follows, and a closing brace after it.
std::string encodeResponseHead(const JSONRPCResponse& resp);

JSONRPCResponse resultResponse(nlohmann::ordered_json result);

JSONRPCResponse errorResponse(int64_t code, std::string message);

// The -32603 "out of memory" answer to a request that could not get its
// memory; jsonrpc and id are left unset.
JSONRPCResponse outOfMemoryResponse();

// The -32700 "Parse error" answer to a request that cannot be read; id null.
JSONRPCResponse parseErrorResponse();

}  // namespace fq::mcp
