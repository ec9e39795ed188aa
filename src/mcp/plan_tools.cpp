// One tool per plan file of the plan directory: listing, schemas and calls.
// Nothing is cached: every request lists the directory and loads anew.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/base.h"
#include "mcp/json_read.h"
#include "mcp/tools.h"

namespace fq::mcp {
namespace {

// The paths of the directory's plan files (entries that are no directories
// and whose names end in ".yaml"), sorted by name; none when it cannot be
// listed.
std::vector<std::string> planFiles(const std::string& plans_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(plans_dir, ec);
  std::vector<std::string> names;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (name.ends_with(".yaml") && !it->is_directory(type_ec)) {
      names.push_back(std::move(name));
    }
  }
  if (ec) {
    return {};
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  for (const std::string& name : names) {
    paths.push_back(base::JoinPath(plans_dir, name));
  }
  return paths;
}

nlohmann::json inputProperty(const plan::Input& input) {
  nlohmann::json property = {{"type", "string"}};
  if (!input.description.empty()) {
    property["description"] = input.description;
  }
  if (!input.default_value.empty()) {
    property["default"] = input.default_value;
  }
  return property;
}

JSONRPCResponse unknownTool(const std::string& name) {
  return errorResponse(kInvalidParams, "Unknown tool: " + name);
}

}  // namespace

std::vector<ToolDef> loadPlanTools(const std::string& plans_dir) {
  std::vector<ToolDef> tools;
  if (plans_dir.empty()) {
    return tools;
  }
  for (const std::string& path : planFiles(plans_dir)) {
    Expected<plan::Plan> p = plan::LoadFile(path);
    if (p.ok()) {
      tools.push_back(planToToolDef(*p));
    }
  }
  return tools;
}

ToolDef planToToolDef(const plan::Plan& p) {
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const auto& [name, input] : p.inputs) {
    properties[name] = inputProperty(input);
    if (input.required) {
      required.push_back(name);
    }
  }
  nlohmann::json schema = {{"type", "object"}, {"properties", properties}};
  if (!required.empty()) {
    schema["required"] = std::move(required);
  }
  std::string description =
      p.description.empty() ? "Execute the " + p.name + " plan" : p.description;
  return ToolDef{p.name, std::move(description), std::move(schema)};
}

std::string findPlanFile(const std::string& name,
                         const std::string& plans_dir) {
  for (const std::string& path : planFiles(plans_dir)) {
    Expected<plan::Plan> p = plan::LoadFile(path);
    if (p.ok() && p->name == name) {
      return path;
    }
  }
  return "";
}

JSONRPCResponse toolExecuteShippedPlan(const std::string& name,
                                       std::string_view arguments,
                                       const ServerOptions& opts) {
  if (opts.plans_dir.empty()) {
    return unknownTool(name);
  }
  std::string path = findPlanFile(name, opts.plans_dir);
  if (path.empty()) {
    return unknownTool(name);
  }
  // Loaded once more: the file may have changed since it was found.
  Expected<plan::Plan> p = plan::LoadFile(path);
  if (!p.ok()) {
    return contentResponse(p.error().message());
  }
  // Destructive steps of a plan tool are never approved.
  return executePlan(*p, decodeFlatInputs(arguments), opts, engine::Mode::kRun,
                     false);
}

StringMap decodeFlatInputs(std::string_view arguments) {
  StringMap inputs;
  if (!arguments.empty() && kindOf(arguments) == JsonKind::kObject) {
    mergeTextMap(arguments, inputs);
  }
  return inputs;
}

}  // namespace fq::mcp
