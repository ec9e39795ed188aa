// The mcp command: serves the tool server over stdio or SSE until it stops.
#include "mcp/mcp.h"

#include <string>

#include "base/base.h"
#include "cmd/helpers.h"

namespace fq::cmd {

namespace {

// Bounds that keep the deadline's milliseconds and the budget's bytes far
// from overflow.
constexpr int64_t kMostWriteTimeout = 86400;
// 2^20 MiB is 2^40 bytes, well inside int64_t.
constexpr int64_t kMostPendingMiB = int64_t{1} << 20;

// Called only for the sse transport, so out-of-range values go unnoticed under stdio. Both ranges
// include their ends, and when both values are out of range only the write timeout is reported.
Expected<mcp::HttpSettings> httpSettings(const Options& opts) {
  if (opts.mcp_write_timeout < 1 ||
      opts.mcp_write_timeout > kMostWriteTimeout) {
    return Error("--write-timeout must be between 1 and " +
                 std::to_string(kMostWriteTimeout) + " seconds");
  }
  if (opts.mcp_pending_mib < 1 || opts.mcp_pending_mib > kMostPendingMiB) {
    return Error("--pending-mib must be between 1 and " +
                 std::to_string(kMostPendingMiB));
  }
  return mcp::HttpSettings{opts.mcp_write_timeout, opts.mcp_pending_mib};
}

Expected<void> serve(const Options& opts, const mcp::ServerOptions& server) {
  // Exact names only: "SSE" is not a transport.
  if (opts.mcp_transport == "sse") {
    Expected<mcp::HttpSettings> settings = httpSettings(opts);
    if (!settings.ok()) {
      return settings.error();
    }
    return mcp::ServeSSE(opts.mcp_port, server, *settings);
  }
  if (opts.mcp_transport == "stdio") {
    return mcp::ServeStdio(server);
  }
  // An empty transport name ends here too.
  return Error("unknown transport " + base::Quote(opts.mcp_transport) +
               " (must be stdio or sse)");
}

Expected<int> runMCP(const Options& opts) {
  // Without a directory there would be no plans to serve and no built-in tools either. An
  // explicitly empty --plans counts as missing.
  if (opts.mcp_plans_only && opts.mcp_plans_dir.empty()) {
    return Error("--plans-only requires --plans");
  }
  // Filled by position: the last two are both bools, so swapping them would still compile and turn
  // --plans-only into leave to reach private hosts.
  Expected<void> served =
      serve(opts, {base::CurrentDir(), opts.mcp_plans_dir, opts.mcp_plans_only,
                   opts.mcp_allow_private_hosts});
  if (!served.ok()) {
    return served.error();
  }
  return 0;
}

}  // namespace

std::unique_ptr<cli::Command> newMcpCmd(Options& opts) {
  auto cmd = std::make_unique<cli::Command>(
      "mcp", "Start MCP server (stdio or SSE transport)");
  cmd->args = cli::NoArgs();
  cmd->Flags()
      .String(&opts.mcp_plans_dir, "plans", "",
              "Directory containing plan YAML files to expose as tools")
      .value_is_dir = true;
  cmd->Flags().Bool(&opts.mcp_plans_only, "plans-only", false,
                    "Serve only the plans of --plans, no built-in tools");
  // In runs with hostile values, httpReach answers kPublic for a request whose host a value
  // decides, and kAny once this is set. The checks on values after the host apply either way.
  cmd->Flags().Bool(&opts.mcp_allow_private_hosts, "allow-private-hosts", false,
                    "Let tool callers' values send HTTP requests to loopback, "
                    "private and link-local addresses");
  // serve compares against the same two words, so a new transport needs both places changed.
  cmd->Flags()
      .String(&opts.mcp_transport, "transport", "stdio",
              "Transport mode: stdio or sse")
      .value_words = {"stdio", "sse"};
  cmd->Flags().Int64(&opts.mcp_port, "port", 19100,
                     "Port for SSE transport (default 19100)");
  // The default goes through httpSettings too, so it must stay within 1 to 86400.
  cmd->Flags().Int64(&opts.mcp_write_timeout, "write-timeout",
                     mcp::kDefaultWriteTimeoutSeconds,
                     "Seconds an HTTP response may make no progress before "
                     "its connection closes");
  cmd->Flags().Int64(&opts.mcp_pending_mib, "pending-mib",
                     mcp::kDefaultPendingMiB,
                     "MiB of HTTP responses waiting to be written past which "
                     "new requests get 503");
  // Captured by reference because the flags are parsed after this function returns; a copy would
  // keep the values from before parsing.
  cmd->handler = [&opts](cli::Command&, const std::vector<std::string>&,
                         const cli::Streams&) { return runMCP(opts); };
  return cmd;
}

}  // namespace fq::cmd
