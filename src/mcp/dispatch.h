// JSON-RPC records of the tool server, reading requests, writing responses and
// the method dispatch shared by both transports. Private to src/mcp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fq::mcp {

inline constexpr char kProtocolVersion[] = "2024-11-05";
inline constexpr char kServerName[] = "farrowquill";
inline constexpr char kServerVersion[] = "0.2.0";

inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;

struct JSONRPCRequest {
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

JSONRPCResponse resultResponse(nlohmann::ordered_json result);

JSONRPCResponse errorResponse(int64_t code, std::string message);

// Answers one request by its method; jsonrpc and id are left unset.
JSONRPCResponse dispatch(const JSONRPCRequest& req, const std::string& work_dir,
                         const std::string& plans_dir);

// dispatch with "2.0" and the request's id set, ready to be written. The id
// is moved into the response: pass the request by std::move when done with it.
JSONRPCResponse serveRequest(JSONRPCRequest req, const std::string& work_dir,
                             const std::string& plans_dir);

// The -32700 "Parse error" answer to a request that cannot be read; id null.
JSONRPCResponse parseErrorResponse();

}  // namespace fq::mcp
