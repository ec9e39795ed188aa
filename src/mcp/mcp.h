// The tool server: JSON-RPC dispatch, tools, stdio and SSE transports.
#pragma once

#include <cstdint>
#include <string>

#include "base/expected.h"

namespace fq::mcp {

// What the mcp command chose for a server, fixed for the server's life and
// handed to every request it serves.
struct ServerOptions {
  std::string work_dir;
  std::string plans_dir;    // as given with --plans; may be empty
  bool plans_only = false;  // only the plan-directory tools, no built-ins
  // Requests whose host a caller's value decides may reach loopback,
  // private and link-local addresses, for servers meant to reach internal
  // services.
  bool allow_private_hosts = false;
};

// Serves newline-delimited JSON-RPC on standard input and output until the
// input ends (success) or reading fails (the error, a too-long line included).
Expected<void> ServeStdio(const ServerOptions& opts);

inline constexpr int64_t kDefaultWriteTimeoutSeconds = 10;
inline constexpr int64_t kDefaultPendingMiB = 256;

// The HTTP server's settings that the mcp command's flags choose.
struct HttpSettings {
  // A response that makes no progress this long closes its connection.
  int64_t write_timeout_seconds = kDefaultWriteTimeoutSeconds;
  // Responses waiting to be written, past which new requests get 503.
  int64_t pending_mib = kDefaultPendingMiB;
};

// Serves HTTP with Server-Sent Events on 127.0.0.1:port until the listener
// fails; returns that failure.
Expected<void> ServeSSE(int64_t port, const ServerOptions& opts,
                        const HttpSettings& settings);

}  // namespace fq::mcp
