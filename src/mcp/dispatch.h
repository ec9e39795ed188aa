// JSON-RPC records of the tool server, reading requests, writing responses and
// the method dispatch shared by both transports. Private to src/mcp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/mcp.h"

namespace fq::mcp {

inline constexpr char kProtocolVersion[] = "2024-11-05";
inline constexpr char kServerName[] = "farrowquill";
// The project version, set once in the build.
inline constexpr char kServerVersion[] = FQ_PROJECT_VERSION;

// The revisions initialize may answer on the Streamable HTTP path, oldest
// first; the other transports always answer kProtocolVersion.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;

// A request object without an id member is a notification and gets no
// answer; one with an id but no method, holding a result or an error, is a
// client's response. The literal null and everything else are requests.
enum class MessageKind { kRequest, kNotification, kResponse };

struct JSONRPCRequest {
  MessageKind kind = MessageKind::kRequest;
  std::string jsonrpc;  // as sent; never examined
  nlohmann::json id;    // null when absent
  std::string method;
  std::string params;  // the raw JSON text of "params"; empty when absent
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
std::optional<JSONRPCRequest> readRequest(std::string_view text);

// As readRequest for the first JSON value of the text; whatever follows that
// value is not read.
std::optional<JSONRPCRequest> readFirstRequest(std::string_view text);

// The response as compact JSON, without a line feed.
std::string encodeResponse(const JSONRPCResponse& resp);

// For a response with a result_json or result_stream: the compact JSON up to
// that result, which then follows, and a closing brace after it.
std::string encodeResponseHead(const JSONRPCResponse& resp);

JSONRPCResponse resultResponse(nlohmann::ordered_json result);

JSONRPCResponse errorResponse(int64_t code, std::string message);

// Answers one request by its method; jsonrpc and id are left unset. A request
// that cannot get its memory is answered with -32603 "out of memory".
JSONRPCResponse dispatch(const JSONRPCRequest& req, const ServerOptions& opts);

// How tools/list writes each tool: as it always did, with behaviour
// annotations, or with annotations and a display title.
enum class ToolListStyle { kPlain, kAnnotated, kTitled };

// What a Streamable HTTP request's protocol version asks of the answers.
struct ProtocolView {
  // initialize answers the client's protocolVersion when it is one of
  // kProtocolVersions, else the newest; without this, kProtocolVersion.
  bool negotiate = false;
  ToolListStyle tools = ToolListStyle::kPlain;
};

// The style of tools/list for a protocol version: annotations from
// 2025-03-26 on, titles too from 2025-06-18 on.
ToolListStyle toolListStyle(std::string_view version);

// True when version is one of kProtocolVersions.
bool speaksVersion(std::string_view version);

// dispatch as the Streamable HTTP path answers: with negotiation and the
// tool list of the view.
JSONRPCResponse dispatch(const JSONRPCRequest& req, const ProtocolView& view,
                         const ServerOptions& opts);

// dispatch with "2.0" and the request's id set, ready to be written. The id
// is moved into the response: pass the request by std::move when done with it.
JSONRPCResponse serveRequest(JSONRPCRequest req, const ServerOptions& opts);

JSONRPCResponse serveRequest(JSONRPCRequest req, const ProtocolView& view,
                             const ServerOptions& opts);

// The -32603 "out of memory" answer to a request that could not get its
// memory; jsonrpc and id are left unset.
JSONRPCResponse outOfMemoryResponse();

// The -32700 "Parse error" answer to a request that cannot be read; id null.
JSONRPCResponse parseErrorResponse();

}  // namespace fq::mcp
