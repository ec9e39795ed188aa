// The method dispatch shared by both transports, and what a protocol version
// asks of the answers. Private to src/mcp.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "mcp/mcp.h"
#include "mcp/rpc.h"
#include "mcp/tools.h"

namespace fq::mcp {

inline constexpr char kProtocolVersion[] = "2024-11-05";
inline constexpr char kServerName[] = "farrowquill";
// The project version, set once in the build.
inline constexpr char kServerVersion[] = FQ_PROJECT_VERSION;

// The revisions initialize may answer on the Streamable HTTP path, oldest
// first; the other transports always answer kProtocolVersion.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// What a Streamable HTTP request's protocol version asks of the answers; the
// default is how the other transports answer.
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

// Answers one request by its method; jsonrpc and id are left unset. A request
// that cannot get its memory is answered with -32603 "out of memory".
JSONRPCResponse dispatch(const JSONRPCRequest& req, const ServerOptions& opts,
                         const ProtocolView& view = {});

// What one decoded message gets, the same on every transport, which only
// frames it. A request gets its response with "2.0" and the request's id set,
// ready to be written. A notification is dispatched for its effect and gets
// nothing; nor does a client's response, which answers no request of this
// server's. The message is consumed: its id moves into the response.
std::optional<JSONRPCResponse> answerMessage(JSONRPCRequest msg,
                                             const ServerOptions& opts,
                                             const ProtocolView& view = {});

}  // namespace fq::mcp
