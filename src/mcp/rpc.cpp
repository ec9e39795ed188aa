// JSON-RPC requests decoded and responses encoded.
#include "mcp/rpc.h"

#include "base/json_value.h"

namespace fq::mcp {
namespace {

// "tools/call"'s params from their checked text; empty when absent.
std::optional<ToolCallParams> decodeToolCallParams(std::string_view params) {
  // A checked JSON value has at least one character, so an empty view can only mean that the
  // request had no params member.
  if (params.empty()) {
    return std::nullopt;
  }
  ToolCallParams out;
  JsonKind kind = kindOf(params);
  // A null yields a record with an empty name and no arguments, so the caller's tool_call is set;
  // absent params leave it unset.
  if (kind == JsonKind::kNull) {
    return out;
  }
  if (kind != JsonKind::kObject) {
    return std::nullopt;
  }
  for (const JsonMember& m : objectMembers(params)) {
    if (keyMatches(m.key, "name")) {
      if (!readText(m.value, out.name)) {
        return std::nullopt;
      }
    } else if (keyMatches(m.key, "arguments")) {
      // Kept as a view of any JSON kind, not copied; this is what makes viewsText() true and the
      // request hold on to its source.
      out.arguments = m.value;
    }
  }
  return out;
}

// The protocolVersion that initialize's checked params ask for; empty when
// they name none.
std::string requestedVersion(std::string_view params) {
  std::string version;
  if (params.empty() || kindOf(params) != JsonKind::kObject) {
    return version;
  }
  for (const JsonMember& m : objectMembers(params)) {
    if (keyMatches(m.key, "protocolversion") &&
        kindOf(m.value) == JsonKind::kString) {
      // A version of another type is skipped and does not fail the request; after a text "a", a
      // second member holding 1 leaves "a" standing.
      version = textOrEmpty(m.value);
    }
  }
  return version;
}

// Only the methods that read their params have them decoded.
void decodeParams(std::string_view params, JSONRPCRequest& req) {
  if (req.method == kToolsCall) {
    req.tool_call = decodeToolCallParams(params);
  } else if (req.method == kInitialize) {
    req.protocol_version = requestedVersion(params);
  }
}

// Fills the request from one checked JSON object; false when a member has the
// wrong type.
bool decodeMembers(std::string_view json, JSONRPCRequest& req) {
  bool has_id = false, has_method = false, has_outcome = false;
  std::string_view params;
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
      // An explicit null id still counts as an id, so such a message stays a request and is not
      // taken for a notification.
      req.id = std::move(*id);
      has_id = true;
    } else if (keyMatches(m.key, "method")) {
      if (!readText(m.value, req.method)) {
        return false;
      }
      has_method = true;
    } else if (keyMatches(m.key, "params")) {
      // Only remembered here, because params may come before the method that decides how they are
      // decoded.
      params = m.value;
    } else if (keyMatches(m.key, "result") || keyMatches(m.key, "error")) {
      has_outcome = true;
    }
  }
  // The missing id is tested first: a result without an id is a notification, while an id with
  // both a method and a result stays a request.
  if (!has_id) {
    req.kind = MessageKind::kNotification;
  } else if (!has_method && has_outcome) {
    req.kind = MessageKind::kResponse;
  }
  decodeParams(params, req);
  return true;
}

}  // namespace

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

std::optional<JSONRPCRequest> decodeRequest(std::string_view text) {
  std::optional<CheckedJson> json = checkJson(text);
  if (!json) {
    return std::nullopt;
  }
  return decodeCheckedRequest(std::move(*json));
}

std::optional<JSONRPCRequest> decodeCheckedRequest(CheckedJson json) {
  JSONRPCRequest req;
  // Moved in before decoding, so that the arguments view points into the text req.source holds and
  // not into a parameter that ends with this call.
  req.source = std::move(json);
  switch (kindOf(req.source)) {
    case JsonKind::kNull:
      return req;
    case JsonKind::kObject:
      if (!decodeMembers(req.source, req)) {
        return std::nullopt;
      }
      // A large repaired text is not held longer than something views it.
      if (!req.viewsText()) {
        // The name, method, version and id own their memory, so dropping the source leaves nothing
        // dangling.
        req.source = CheckedJson();
      }
      return req;
    default:
      return std::nullopt;
  }
}

std::optional<JSONRPCRequest> decodeFirstRequest(std::string_view text) {
  return decodeRequest(text.substr(0, firstValueLength(text)));
}

std::string encodeResponseHead(const JSONRPCResponse& resp) {
  base::JsonWriter w;
  w.BeginObject().Key("jsonrpc").String(resp.jsonrpc).Key("id");
  base::WriteJsonValue(w, resp.id);
  // The empty raw value ends the text right after the colon with the object still open, as in
  // {"jsonrpc":"2.0","id":7,"result":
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
    // Closes the object that encodeResponseHead left open.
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
  // Tested apart from the result: a response with neither is written with just jsonrpc and id.
  if (resp.error) {
    w.Key("error").BeginObject();
    w.Key("code").Int(resp.error->code);
    w.Key("message").String(resp.error->message);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

// Leaves jsonrpc empty and id null, as errorResponse does; encodeResponse writes both as they
// stand, so they must be filled in before that.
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

JSONRPCResponse outOfMemoryResponse() {
  return errorResponse(kInternalError, "out of memory");
}

JSONRPCResponse parseErrorResponse() {
  JSONRPCResponse resp = errorResponse(kParseError, "Parse error");
  // Set here because the transports encode this answer directly, with no decoded request to take a
  // version from.
  resp.jsonrpc = "2.0";
  return resp;
}

}  // namespace fq::mcp
