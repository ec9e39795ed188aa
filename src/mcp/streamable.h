// The Streamable HTTP transport at /mcp, served beside the SSE paths:
// stateless, every answer in the POST's own JSON body. Private to src/mcp.
#pragma once

#include "mcp/mcp.h"
#include "mcp/sse_http.h"

namespace fq::mcp {

// Answers one request to /mcp. A POSTed request gets 200 and its answer, a
// batch the array of its answers; notifications and client responses get
// 202. Other methods get 405, and an MCP-Protocol-Version header naming a
// revision not spoken gets 400.
HttpResponse handleStreamable(const HttpRequest& req,
                              const ServerOptions& opts);

}  // namespace fq::mcp
