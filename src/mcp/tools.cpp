// The five built-in plan tools and the routing of "tools/call".
#include "mcp/tools.h"

#include <functional>
#include <memory>

#include "base/base.h"
#include "mcp/json_read.h"

namespace fq::mcp {
namespace {

JSONRPCResponse callValidate(ToolCallArgs args, const ServerOptions& opts) {
  return toolValidate(args.file, opts.work_dir);
}

// Only a run takes the approval: explain and dry-run never execute a step.
template <engine::Mode kMode>
JSONRPCResponse callExecute(ToolCallArgs args, const ServerOptions& opts) {
  return toolExecute(args.file, std::move(args.inputs), opts, kMode,
                     kMode == engine::Mode::kRun && args.approve);
}

JSONRPCResponse callSchema(ToolCallArgs, const ServerOptions&) {
  return contentResponse(kPlanFormat);
}

std::vector<BuiltinTool> makeBuiltinTools() {
  auto schema = [](const char* json) {
    return nlohmann::json::parse(json, nullptr, false);
  };
  nlohmann::json with_inputs = schema(
      R"({"properties":{"file":{"type":"string"},"inputs":{"type":"object"}},)"
      R"("required":["file"],"type":"object"})");
  using enum ToolEffect;
  using engine::Mode;
  return {
      {{"plan.validate", "Validate a plan YAML file",
        schema(R"({"properties":{"file":{"type":"string"}},)"
               R"("required":["file"],"type":"object"})"),
        "Validate plan", kReadOnly},
       callValidate},
      {{"plan.explain", "Explain a plan without executing", with_inputs,
        "Explain plan", kReadOnly},
       callExecute<Mode::kExplain>},
      {{"plan.dry_run", "Dry-run a plan", with_inputs, "Dry-run plan",
        kReadOnly},
       callExecute<Mode::kDryRun>},
      {{"plan.run", "Execute a plan",
        schema(R"({"properties":{"approve":{"type":"boolean"},)"
               R"("file":{"type":"string"},"inputs":{"type":"object"}},)"
               R"("required":["file"],"type":"object"})"),
        "Run plan", kDestructive},
       callExecute<Mode::kRun>},
      {{"plan.schema", "Return the plan YAML schema",
        schema(R"({"properties":{},"type":"object"})"), "Plan format",
        kReadOnly},
       callSchema},
  };
}

// The built-in tool of exactly this name; null when there is none.
const BuiltinTool* findBuiltinTool(std::string_view name) {
  for (const BuiltinTool& tool : builtinTools()) {
    if (tool.def.name == name) {
      return &tool;
    }
  }
  return nullptr;
}

// The hints a client uses to decide what needs a person's confirmation. A
// directory plan runs unapproved, so its destructive steps never execute.
nlohmann::ordered_json toolAnnotations(ToolEffect effect) {
  nlohmann::ordered_json hints;
  if (effect != ToolEffect::kReadOnly) {
    hints["destructiveHint"] = effect == ToolEffect::kDestructive;
  }
  hints["openWorldHint"] = effect != ToolEffect::kReadOnly;
  hints["readOnlyHint"] = effect == ToolEffect::kReadOnly;
  return hints;
}

constexpr std::string_view kContentHead = R"({"content":[{"text":")";
constexpr std::string_view kContentTail = R"(","type":"text"}]})";

// Appends a piece of a text in its escaped form. Pieces end at whole UTF-8
// sequences, so the pieces escape exactly as the whole text would.
void appendEscaped(std::string& out, std::string_view piece) {
  size_t at = out.size();
  base::AppendJsonString(out, piece);
  out.erase(at, 1);  // the quotes around the piece
  out.pop_back();
}

// The captured texts of a run, the bulk of its JSON form.
size_t capturedSize(const engine::Result& r) {
  size_t n = 0;
  for (const engine::StepResult& s : r.steps) {
    n += s.stdout_ref.size() + s.stderr_ref.size();
  }
  return n;
}

// Below this a run's result is encoded at once; above it, it is escaped piece
// by piece as the response is written, so a large output is held once.
constexpr size_t kStreamedResult = 1 << 20;

// A run's indented JSON, escaped once more as the text of a tool result.
void writeRunContent(const engine::Result& r,
                     const std::function<bool(std::string_view)>& sink) {
  if (!sink(kContentHead)) {
    return;
  }
  std::string piece;
  bool ok = engine::WriteResultJSON(r, true, [&](std::string_view text) {
    piece.clear();
    appendEscaped(piece, text);
    return sink(piece);
  });
  if (ok) {
    sink(kContentTail);
  }
}

JSONRPCResponse resultContentResponse(engine::Result r) {
  JSONRPCResponse resp;
  if (capturedSize(r) < kStreamedResult) {
    writeRunContent(r, [&resp](std::string_view piece) {
      resp.result_json += piece;
      return true;
    });
    return resp;
  }
  auto run = std::make_shared<const engine::Result>(std::move(r));
  resp.result_stream =
      [run](const std::function<bool(std::string_view)>& sink) {
        writeRunContent(*run, sink);
      };
  return resp;
}

}  // namespace

const std::string_view kPlanFormat =
    "Plan YAML Schema:\n"
    "  name: string (required)\n"
    "  description: string (optional)\n"
    "  inputs:\n"
    "    <name>:\n"
    "      required: bool\n"
    "      description: string\n"
    "      default: string\n"
    "  steps:\n"
    "    - id: string (required, unique)\n"
    "      name: string (human-readable step label)\n"
    "      run: string (shell command)\n"
    "      action: string (built-in action name)\n"
    "      with: map[string]string (for actions)\n"
    "      http:\n"
    "        url: string (required)\n"
    "        method: string (default: GET)\n"
    "        headers: map[string]string\n"
    "        body: string (template-resolved)\n"
    "      outputs:\n"
    "        <name>: stdout\n"
    "      destructive: bool\n"
    "  Note: Each step must have exactly one of: run, action, or http";

const std::vector<BuiltinTool>& builtinTools() {
  static const std::vector<BuiltinTool> tools = makeBuiltinTools();
  return tools;
}

nlohmann::ordered_json toolDefJSON(const ToolDef& tool, ToolListStyle style) {
  nlohmann::ordered_json out;
  out["name"] = tool.name;
  if (style == ToolListStyle::kTitled) {
    out["title"] = tool.title.empty() ? tool.name : tool.title;
  }
  out["description"] = tool.description;
  // Converted from the sorted map, the schema keeps its sorted key order.
  out["inputSchema"] = nlohmann::ordered_json(tool.input_schema);
  if (style != ToolListStyle::kPlain) {
    out["annotations"] = toolAnnotations(tool.effect);
  }
  return out;
}

ToolCallArgs decodeToolCallArgs(std::string_view arguments) {
  ToolCallArgs args;
  if (arguments.empty() || kindOf(arguments) != JsonKind::kObject) {
    return args;
  }
  for (const JsonMember& m : objectMembers(arguments)) {
    JsonKind kind = kindOf(m.value);
    if (keyMatches(m.key, "file") && kind == JsonKind::kString) {
      args.file = textOrEmpty(m.value);
    } else if (keyMatches(m.key, "inputs") && kind == JsonKind::kObject) {
      // A repeated "inputs" adds to the inputs taken so far.
      mergeTextMap(m.value, args.inputs);
    } else if (keyMatches(m.key, "inputs") && kind == JsonKind::kNull) {
      args.inputs.clear();
    } else if (keyMatches(m.key, "approve") && kind == JsonKind::kBool) {
      args.approve = m.value.front() == 't';
    }
  }
  return args;
}

JSONRPCResponse handleToolCall(const ToolCallParams& call,
                               const ServerOptions& opts) {
  const BuiltinTool* tool =
      opts.plans_only ? nullptr : findBuiltinTool(call.name);
  if (tool == nullptr) {
    return toolExecuteShippedPlan(call.name, call.arguments, opts);
  }
  return tool->call(decodeToolCallArgs(call.arguments), opts);
}

JSONRPCResponse toolValidate(const std::string& file,
                             const std::string& work_dir) {
  Expected<plan::Plan> p = plan::LoadFile(resolvePath(file, work_dir));
  if (!p.ok()) {
    return contentResponse(p.error().message());
  }
  // An empty map, not none: required inputs without a default are reported.
  const StringMap no_inputs;
  Expected<void> valid = plan::Validate(*p, &no_inputs);
  if (!valid.ok()) {
    return contentResponse("Validation failed: " + valid.error().message());
  }
  return contentResponse("Plan is valid.");
}

JSONRPCResponse toolExecute(const std::string& file, StringMap inputs,
                            const ServerOptions& opts, engine::Mode mode,
                            bool approve) {
  Expected<plan::Plan> p = plan::LoadFile(resolvePath(file, opts.work_dir));
  if (!p.ok()) {
    return contentResponse(p.error().message());
  }
  return executePlan(*p, std::move(inputs), opts, mode, approve);
}

JSONRPCResponse executePlan(const plan::Plan& p, StringMap inputs,
                            const ServerOptions& opts, engine::Mode mode,
                            bool approve) {
  // Callers are language models steered by what they read: their values and
  // the outputs they lead to stay data.
  Expected<engine::Result> result =
      engine::RunPlan(p, std::move(inputs),
                      {.mode = mode,
                       .work_dir = opts.work_dir,
                       .approve = approve,
                       .hostile_values = true,
                       .allow_private_hosts = opts.allow_private_hosts});
  if (!result.ok()) {
    return contentResponse(result.error().message());
  }
  return resultContentResponse(std::move(*result));
}

JSONRPCResponse contentResponse(std::string_view text) {
  JSONRPCResponse resp;
  resp.result_json.reserve(kContentHead.size() + text.size() +
                           kContentTail.size());
  resp.result_json += kContentHead;
  appendEscaped(resp.result_json, text);
  resp.result_json += kContentTail;
  return resp;
}

std::string resolvePath(const std::string& file, const std::string& work_dir) {
  if (!file.empty() && file.front() == '/') {
    return file;
  }
  return base::JoinPath(work_dir, file);
}

}  // namespace fq::mcp
