// The tool server's tools: the five built-in plan tools and one tool per plan
// of the plan directory. Private to src/mcp.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "mcp/mcp.h"
#include "mcp/rpc.h"
#include "plan/plan.h"

namespace fq::mcp {

using StringMap = std::map<std::string, std::string>;

// What a tool may do to the world, as its listed annotations tell a client:
// look only, run anything a plan says, or run a directory plan whose
// destructive steps are always blocked.
enum class ToolEffect { kReadOnly, kDestructive, kPlanTool };

// A tool as "tools/list" shows it; written as name, description, inputSchema,
// and in the newer list styles with a title and annotations.
struct ToolDef {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // an object; written with sorted keys
  std::string title = {};       // the name when empty
  ToolEffect effect = ToolEffect::kPlanTool;
};

// How tools/list writes each tool: as it always did, with behaviour
// annotations, or with annotations and a display title.
enum class ToolListStyle { kPlain, kAnnotated, kTitled };

// The arguments of a built-in tool.
struct ToolCallArgs {
  std::string file;
  StringMap inputs;
  bool approve = false;
};

// The plan-format text that "plan.schema" answers (23 lines).
extern const std::string_view kPlanFormat;

// A built-in tool: how tools/list shows it and what tools/call does with
// its decoded arguments.
struct BuiltinTool {
  ToolDef def;
  JSONRPCResponse (*call)(ToolCallArgs args, const ServerOptions& opts);
};

// The five built-in tools in listing order, the one table that listing and
// calls both use; built once and only read.
const std::vector<BuiltinTool>& builtinTools();

// The ToolDef as an object with its members in declared order; the newer
// styles put the title after the name and the annotations last.
nlohmann::ordered_json toolDefJSON(const ToolDef& tool,
                                   ToolListStyle style = ToolListStyle::kPlain);

// Decodes the checked arguments of a built-in tool, keeping each default
// whose member is absent, null or of the wrong type.
ToolCallArgs decodeToolCallArgs(std::string_view arguments);

// Decodes a plan tool's checked flat arguments; values that are not texts
// become the empty text. Empty when the arguments are absent, null or not an
// object.
StringMap decodeFlatInputs(std::string_view arguments);

// Handles "tools/call": a built-in tool by its exact name, else a plan tool;
// with plans_only every name is a plan tool's.
JSONRPCResponse handleToolCall(const ToolCallParams& call,
                               const ServerOptions& opts);

JSONRPCResponse toolValidate(const std::string& file,
                             const std::string& work_dir);

JSONRPCResponse toolExecute(const std::string& file, StringMap inputs,
                            const ServerOptions& opts, engine::Mode mode,
                            bool approve);

// A tool result {"content":[{"text":TEXT,"type":"text"}]}, encoded.
JSONRPCResponse contentResponse(std::string_view text);

// An absolute file unchanged, else joined onto work_dir and cleaned.
std::string resolvePath(const std::string& file, const std::string& work_dir);

// Fills in declared defaults, validates and executes a loaded plan; the tool
// result's text is the indented Result, or the validation or engine error's.
JSONRPCResponse executePlan(const plan::Plan& p, StringMap inputs,
                            const ServerOptions& opts, engine::Mode mode,
                            bool approve);

// One ToolDef per loadable plan file of the directory, in name order.
std::vector<ToolDef> loadPlanTools(const std::string& plans_dir);

ToolDef planToToolDef(const plan::Plan& p);

// The path of the first plan file, in name order, whose plan is named name;
// empty when there is none.
std::string findPlanFile(const std::string& name, const std::string& plans_dir);

// Runs the plan of the directory named name with the checked flat
// arguments, never approved; -32602 "Unknown tool: <name>" when there is no
// such plan.
JSONRPCResponse toolExecuteShippedPlan(const std::string& name,
                                       std::string_view arguments,
                                       const ServerOptions& opts);

}  // namespace fq::mcp
