// Methods dispatched, and the answers a protocol version asks for.
#include "mcp/dispatch.h"

#include <algorithm>

#include "base/json.h"

namespace fq::mcp {
namespace {

std::string_view negotiatedVersion(std::string_view requested) {
  auto it =
      std::find(kProtocolVersions.begin(), kProtocolVersions.end(), requested);
  return it != kProtocolVersions.end() ? *it : kProtocolVersions.back();
}

nlohmann::ordered_json initializeResult(std::string_view version) {
  nlohmann::ordered_json result;
  result["capabilities"]["tools"] = nlohmann::ordered_json::object();
  result["protocolVersion"] = version;
  result["serverInfo"]["name"] = kServerName;
  result["serverInfo"]["version"] = kServerVersion;
  return result;
}

std::string encodeToolDef(const ToolDef& tool, ToolListStyle style) {
  base::JsonWriter w;
  writeOrdered(w, toolDefJSON(tool, style));
  return w.Take();
}

std::string encodeBuiltinTools(ToolListStyle style) {
  std::string out;
  for (const BuiltinTool& tool : builtinTools()) {
    out += out.empty() ? "" : ",";
    out += encodeToolDef(tool.def, style);
  }
  return out;
}

// The built-in tools never change: encoded once per style, as the start of
// every list.
const std::string& builtinToolsJSON(ToolListStyle style) {
  static const std::array<std::string, 3> kEncoded = {
      encodeBuiltinTools(ToolListStyle::kPlain),
      encodeBuiltinTools(ToolListStyle::kAnnotated),
      encodeBuiltinTools(ToolListStyle::kTitled)};
  return kEncoded[static_cast<size_t>(style)];
}

// {"tools":[...]}: the built-in tools first, then the plan directory's,
// listed anew each time.
std::string toolsListResult(const ServerOptions& opts, ToolListStyle style) {
  std::string out =
      "{\"tools\":[" + (opts.plans_only ? "" : builtinToolsJSON(style));
  for (const ToolDef& tool : loadPlanTools(opts.plans_dir)) {
    out += out.back() == '[' ? "" : ",";  // no built-ins with --plans-only
    out += encodeToolDef(tool, style);
  }
  return out + "]}";
}

// Answers one request by its method.
JSONRPCResponse dispatchMethod(const JSONRPCRequest& req,
                               const ServerOptions& opts,
                               const ProtocolView& view) {
  if (req.method == kInitialize) {
    return resultResponse(initializeResult(
        view.negotiate ? negotiatedVersion(req.protocol_version)
                       : kProtocolVersion));
  }
  if (req.method == "ping" || req.method == "notifications/initialized") {
    return resultResponse(nlohmann::ordered_json::object());
  }
  if (req.method == "tools/list") {
    JSONRPCResponse resp;
    resp.result_json = toolsListResult(opts, view.tools);
    return resp;
  }
  if (req.method == kToolsCall) {
    if (!req.tool_call) {
      return errorResponse(kInvalidParams, "Invalid params");
    }
    return handleToolCall(*req.tool_call, opts);
  }
  return errorResponse(kMethodNotFound, "Method not found");
}

}  // namespace

bool speaksVersion(std::string_view version) {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(),
                   version) != kProtocolVersions.end();
}

ToolListStyle toolListStyle(std::string_view version) {
  // The revisions are dates, so they compare as texts.
  if (version >= "2025-06-18") {
    return ToolListStyle::kTitled;
  }
  return version >= "2025-03-26" ? ToolListStyle::kAnnotated
                                 : ToolListStyle::kPlain;
}

JSONRPCResponse dispatch(const JSONRPCRequest& req, const ServerOptions& opts,
                         const ProtocolView& view) {
  // What the request held is released on the way out, so the answer and the
  // requests after it find memory again.
  try {
    return dispatchMethod(req, opts, view);
  } catch (const std::bad_alloc&) {
    return outOfMemoryResponse();
  }
}

std::optional<JSONRPCResponse> answerMessage(JSONRPCRequest msg,
                                             const ServerOptions& opts,
                                             const ProtocolView& view) {
  switch (msg.kind) {
    case MessageKind::kNotification:
      (void)dispatch(msg, opts, view);
      return std::nullopt;
    case MessageKind::kResponse:
      return std::nullopt;
    case MessageKind::kRequest:
      break;
  }
  JSONRPCResponse resp = dispatch(msg, opts, view);
  resp.jsonrpc = "2.0";
  resp.id = std::move(msg.id);
  return resp;
}

}  // namespace fq::mcp
