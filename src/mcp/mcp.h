// The tool server: JSON-RPC dispatch, tools, stdio and SSE transports.
#pragma once

#include <cstdint>
#include <string>

#include "base/expected.h"

namespace fq::mcp {

// Offers only the plan-directory tools; called once, before serving.
void ServePlansOnly();

// Serves newline-delimited JSON-RPC on standard input and output until the
// input ends (success) or reading fails (the error, a too-long line included).
Expected<void> ServeStdio(const std::string& work_dir,
                          const std::string& plans_dir);

// Serves HTTP with Server-Sent Events on 127.0.0.1:port until the listener
// fails; returns that failure.
Expected<void> ServeSSE(int64_t port, const std::string& work_dir,
                        const std::string& plans_dir);

}  // namespace fq::mcp
