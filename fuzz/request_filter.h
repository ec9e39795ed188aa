// Which requests the request fuzzers may serve: tools that run plans, and
// plan.validate of a file that exists, are left out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "mcp/rpc.h"
#include "mcp/tools.h"

namespace fq::fuzz {

// A work directory that does not exist: relative plan paths name no file.
inline const std::string kWorkDir = "/nonexistent/farrowquill-fuzz";

// True for a tools/call of plan.run, plan.dry_run or plan.explain, and for
// plan.validate of a path that exists; the arguments are read exactly as the
// server reads them.
inline bool mustSkip(const mcp::JSONRPCRequest& req) {
  const std::optional<mcp::ToolCallParams>& call = req.tool_call;
  if (!call) {
    return false;
  }
  const std::string& name = call->name;
  if (name == "plan.run" || name == "plan.dry_run" || name == "plan.explain") {
    return true;
  }
  if (name != "plan.validate") {
    return false;
  }
  std::string path =
      mcp::resolvePath(mcp::decodeToolCallArgs(call->arguments).file, kWorkDir);
  std::error_code ec;
  // A path that cannot be examined counts as existing.
  return std::filesystem::exists(path, ec) || ec;
}

}  // namespace fq::fuzz
