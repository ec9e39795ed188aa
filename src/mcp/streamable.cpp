// The Streamable HTTP transport: JSON-RPC over POST /mcp, answered in JSON.
#include "mcp/streamable.h"

#include <optional>
#include <utility>

#include "mcp/dispatch.h"
#include "mcp/json_read.h"

namespace fq::mcp {

namespace {

constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";

// A client that sends no version header speaks this revision, the first
// that defined the transport.
constexpr std::string_view kDefaultVersion = "2025-03-26";

HttpResponse jsonError(int64_t code, std::string message,
                       nlohmann::json id = nullptr) {
  JSONRPCResponse resp = errorResponse(code, std::move(message));
  resp.jsonrpc = "2.0";
  resp.id = std::move(id);
  return jsonReply(http::status::bad_request, encodeResponse(resp) + "\n");
}

// The answer carries the request's id when the body is one readable request:
// clients that probe with a newer revision match it to their probe and fall
// back quietly, where an id-null error would read as a broken reply.
HttpResponse unsupportedVersion(std::string_view body) {
  std::string message = "Unsupported protocol version; supported versions: ";
  for (std::string_view v : kProtocolVersions) {
    message += v;
    message += v == kProtocolVersions.back() ? "" : ", ";
  }
  std::optional<JSONRPCRequest> rpc = decodeFirstRequest(body);
  nlohmann::json id;
  if (rpc && rpc->kind == MessageKind::kRequest) {
    id = std::move(rpc->id);
  }
  return jsonError(kInvalidRequest, std::move(message), std::move(id));
}

// The revision the request speaks, a view into it; nullopt when its header
// names one that is not spoken.
std::optional<std::string_view> requestVersion(const HttpRequest& req) {
  auto header = req.find(
      boost::beast::string_view(kVersionHeader.data(), kVersionHeader.size()));
  if (header == req.end()) {
    return kDefaultVersion;
  }
  std::string_view value = stdView(header->value());
  if (!speaksVersion(value)) {
    return std::nullopt;
  }
  return value;
}

// The encoded answer to one message; nullopt for one that gets none.
std::optional<std::string> encodedAnswer(JSONRPCRequest rpc,
                                         const ProtocolView& view,
                                         const ServerOptions& opts) {
  std::optional<JSONRPCResponse> resp =
      answerMessage(std::move(rpc), opts, view);
  return resp ? std::optional<std::string>(encodeResponse(*resp))
              : std::nullopt;
}

HttpResponse parseError() {
  return jsonReply(http::status::bad_request,
                   encodeResponse(parseErrorResponse()) + "\n");
}

HttpResponse answerOne(std::string_view body, const ProtocolView& view,
                       const ServerOptions& opts) {
  std::optional<JSONRPCRequest> rpc = decodeFirstRequest(body);
  if (!rpc) {
    return parseError();
  }
  std::optional<std::string> answer =
      encodedAnswer(std::move(*rpc), view, opts);
  return answer ? jsonReply(http::status::ok, std::move(*answer)) : accepted();
}

// An element that is no request object gets -32600 in its place; the
// answers keep the order of their requests. The batch is checked once, as a
// whole, and its elements are decoded from the checked text.
HttpResponse answerBatch(std::string_view body, const ProtocolView& view,
                         const ServerOptions& opts) {
  std::optional<CheckedJson> json =
      checkJson(body.substr(0, firstValueLength(body)));
  if (!json) {
    return parseError();
  }
  std::vector<std::string_view> items = arrayItems(*json);
  if (items.empty()) {
    return jsonError(kInvalidRequest, "Invalid Request");
  }
  std::string out;
  for (std::string_view item : items) {
    std::optional<JSONRPCRequest> rpc = decodeCheckedRequest(CheckedJson(item));
    std::optional<std::string> answer;
    if (rpc) {
      answer = encodedAnswer(std::move(*rpc), view, opts);
    } else {
      JSONRPCResponse invalid =
          errorResponse(kInvalidRequest, "Invalid Request");
      invalid.jsonrpc = "2.0";
      answer = encodeResponse(invalid);
    }
    if (answer) {
      out += out.empty() ? "[" : ",";
      out += *answer;
    }
  }
  if (out.empty()) {
    return accepted();
  }
  return jsonReply(http::status::ok, out + "]");
}

}  // namespace

HttpResponse handleStreamable(const HttpRequest& req,
                              const ServerOptions& opts) {
  // No stream to GET and no session to DELETE: only POST is served.
  if (req.method() != http::verb::post) {
    return methodNotAllowed("POST");
  }
  std::optional<std::string_view> version = requestVersion(req);
  if (!version) {
    return unsupportedVersion(req.body());
  }
  ProtocolView view{true, toolListStyle(*version)};
  std::string_view body = req.body();
  // The first character tells a batch, before anything is checked.
  if (kindOf(body) == JsonKind::kArray) {
    return answerBatch(body, view, opts);
  }
  return answerOne(body, view, opts);
}

}  // namespace fq::mcp
