// JSON-RPC requests read, responses written, and methods dispatched.
#include "mcp/dispatch.h"

#include <algorithm>

#include "base/json.h"
#include "base/json_value.h"
#include "mcp/json_read.h"
#include "mcp/tools.h"

namespace fq::mcp {
namespace {

// Fills the request from one checked JSON object; false when a member has the
// wrong type.
bool decodeRequest(std::string_view json, JSONRPCRequest& req) {
  bool has_id = false, has_method = false, has_outcome = false;
  for (const JsonMember& m : objectMembers(json)) {
    if (keyMatches(m.key, "jsonrpc")) {
      if (!readText(m.value, req.jsonrpc)) {
        return false;
      }
    } else if (keyMatches(m.key, "id")) {
      std::optional<nlohmann::json> id = genericValue(m.value);
      if (!id) {
        return false;
      }
      req.id = std::move(*id);
      has_id = true;
    } else if (keyMatches(m.key, "method")) {
      if (!readText(m.value, req.method)) {
        return false;
      }
      has_method = true;
    } else if (keyMatches(m.key, "params")) {
      req.params = std::string(m.value);
    } else if (keyMatches(m.key, "result") || keyMatches(m.key, "error")) {
      has_outcome = true;
    }
  }
  if (!has_id) {
    req.kind = MessageKind::kNotification;
  } else if (!has_method && has_outcome) {
    req.kind = MessageKind::kResponse;
  }
  return true;
}

// Writes objects and lists in their stored order; scalars as the one writer
// writes generic values.
void writeOrdered(base::JsonWriter& w, const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    w.BeginObject();
    for (const auto& [key, value] : v.items()) {
      w.Key(key);
      writeOrdered(w, value);
    }
    w.EndObject();
  } else if (v.is_array()) {
    w.BeginArray();
    for (const nlohmann::ordered_json& item : v) {
      writeOrdered(w, item);
    }
    w.EndArray();
  } else {
    base::WriteJsonValue(w, v);
  }
}

// The protocolVersion that initialize's params ask for; empty when they name
// none or cannot be read.
std::string requestedVersion(std::string_view params) {
  std::optional<CheckedJson> json = checkJson(params);
  std::string version;
  if (!json || kindOf(*json) != JsonKind::kObject) {
    return version;
  }
  for (const JsonMember& m : objectMembers(*json)) {
    if (keyMatches(m.key, "protocolversion") &&
        kindOf(m.value) == JsonKind::kString) {
      version = textOrEmpty(m.value);
    }
  }
  return version;
}

std::string_view negotiatedVersion(std::string_view params) {
  std::string requested = requestedVersion(params);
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
  for (const ToolDef& tool : builtinTools()) {
    out += out.empty() ? "" : ",";
    out += encodeToolDef(tool, style);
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
                               const ProtocolView& view,
                               const ServerOptions& opts) {
  if (req.method == "initialize") {
    return resultResponse(initializeResult(
        view.negotiate ? negotiatedVersion(req.params) : kProtocolVersion));
  }
  if (req.method == "ping" || req.method == "notifications/initialized") {
    return resultResponse(nlohmann::ordered_json::object());
  }
  if (req.method == "tools/list") {
    JSONRPCResponse resp;
    resp.result_json = toolsListResult(opts, view.tools);
    return resp;
  }
  if (req.method == "tools/call") {
    return handleToolCall(req.params, opts);
  }
  return errorResponse(kMethodNotFound, "Method not found");
}

}  // namespace

std::optional<JSONRPCRequest> readRequest(std::string_view text) {
  std::optional<CheckedJson> json = checkJson(text);
  if (!json) {
    return std::nullopt;
  }
  JSONRPCRequest req;
  switch (kindOf(*json)) {
    case JsonKind::kNull:
      return req;
    case JsonKind::kObject:
      if (decodeRequest(*json, req)) {
        return req;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<JSONRPCRequest> readFirstRequest(std::string_view text) {
  return readRequest(text.substr(0, firstValueLength(text)));
}

std::string encodeResponseHead(const JSONRPCResponse& resp) {
  base::JsonWriter w;
  w.BeginObject().Key("jsonrpc").String(resp.jsonrpc).Key("id");
  base::WriteJsonValue(w, resp.id);
  w.Key("result").Raw("");
  return w.Take();
}

std::string encodeResponse(const JSONRPCResponse& resp) {
  if (resp.result_stream) {
    std::string out = encodeResponseHead(resp);
    resp.result_stream([&out](std::string_view piece) {
      out += piece;
      return true;
    });
    out += '}';
    return out;
  }
  base::JsonWriter w;
  w.BeginObject().Key("jsonrpc").String(resp.jsonrpc).Key("id");
  base::WriteJsonValue(w, resp.id);
  if (!resp.result_json.empty()) {
    w.Key("result").Raw(resp.result_json);
  } else if (resp.result) {
    w.Key("result");
    writeOrdered(w, *resp.result);
  }
  if (resp.error) {
    w.Key("error").BeginObject();
    w.Key("code").Int(resp.error->code);
    w.Key("message").String(resp.error->message);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

JSONRPCResponse resultResponse(nlohmann::ordered_json result) {
  JSONRPCResponse resp;
  resp.result = std::move(result);
  return resp;
}

JSONRPCResponse errorResponse(int64_t code, std::string message) {
  JSONRPCResponse resp;
  resp.error = RPCError{code, std::move(message)};
  return resp;
}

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

JSONRPCResponse dispatch(const JSONRPCRequest& req, const ServerOptions& opts) {
  return dispatch(req, ProtocolView{}, opts);
}

JSONRPCResponse dispatch(const JSONRPCRequest& req, const ProtocolView& view,
                         const ServerOptions& opts) {
  // What the request held is released on the way out, so the answer and the
  // requests after it find memory again.
  try {
    return dispatchMethod(req, view, opts);
  } catch (const std::bad_alloc&) {
    return outOfMemoryResponse();
  }
}

JSONRPCResponse outOfMemoryResponse() {
  return errorResponse(kInternalError, "out of memory");
}

JSONRPCResponse serveRequest(JSONRPCRequest req, const ServerOptions& opts) {
  return serveRequest(std::move(req), ProtocolView{}, opts);
}

JSONRPCResponse serveRequest(JSONRPCRequest req, const ProtocolView& view,
                             const ServerOptions& opts) {
  JSONRPCResponse resp = dispatch(req, view, opts);
  resp.jsonrpc = "2.0";
  resp.id = std::move(req.id);
  return resp;
}

JSONRPCResponse parseErrorResponse() {
  JSONRPCResponse resp = errorResponse(kParseError, "Parse error");
  resp.jsonrpc = "2.0";
  return resp;
}

}  // namespace fq::mcp
