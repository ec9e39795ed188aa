// Values from tool callers stay data: through the real tool server, hostile
// inputs and step outputs are refused before they reach a shell command or
// climb out of a path, and plain values give the very command they always
// gave.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e.h"
#include "mcp/mcp_test_util.h"

namespace fq::mcp {
namespace {

namespace fs = std::filesystem;

// One shell step around ${{inputs.v}}, by where the reference stands.
struct Place {
  const char* plan;
  std::string before, after;  // the command around the value
};

const Place kUnquoted = {"unquoted", "printf '[%s]' x", " y"};
const Place kSingle = {"single", "printf '[%s]' 'x", "' y"};
const Place kDouble = {"double", "printf '[%s]' \"x", "\" y"};

std::string placePlan(const Place& p) {
  nlohmann::json run = p.before + "${{inputs.v}}" + p.after;
  return std::string("name: ") + p.plan +
         "\ninputs:\n  v:\n    required: true\nsteps:\n  - id: show\n"
         "    run: " +
         run.dump() + "\n";
}

std::string refusal(const char* bad, const char* quoting) {
  return std::string("[VALIDATION_ERROR] input \"v\" holds ") + bad +
         ", which would change the command of step \"show\" (" + quoting +
         " there); the plan can read the value as \"$FQ_INPUT_v\" instead";
}

class CallerValues : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Place* p : {&kUnquoted, &kSingle, &kDouble}) {
      plans_.Write(std::string(p->plan) + ".yaml", placePlan(*p));
    }
  }

  // The text of a tools/call answer.
  std::string call(const std::string& tool, const nlohmann::json& args) {
    nlohmann::json req = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", args}}}};
    return toolText(answer(req.dump(), work_.path(), plans_.path()));
  }

  std::string explainCommand(const Place& p, const std::string& v) {
    std::string text =
        call("plan.explain", {{"file", plans_.path() + "/" + p.plan + ".yaml"},
                              {"inputs", {{"v", v}}}});
    nlohmann::json result = nlohmann::json::parse(text, nullptr, false);
    if (!result.is_object()) {
      return text;
    }
    return result["steps"][0]["command"].get<std::string>();
  }

  bool ranAnything() const {
    return fs::exists(work_.path() + "/.farrowquill") ||
           fs::exists(work_.path() + "/pwned");
  }

  TempDir work_, plans_;
};

TEST_F(CallerValues, PlainValuesGiveTheCommandTheyAlwaysGave) {
  struct Case {
    const Place* place;
    std::string value;
  };

  const Case cases[] = {
      {&kUnquoted, "hello"},
      {&kUnquoted, "42"},
      {&kUnquoted, "-7"},
      {&kUnquoted, "2.5"},
      {&kUnquoted, "v1.2.3-rc.1"},
      {&kUnquoted, "src/main.cpp"},
      {&kUnquoted, "/var/log/app.log"},
      {&kUnquoted, "ops@example.com"},
      {&kUnquoted, "key=value"},
      {&kUnquoted, "Grüße"},
      {&kUnquoted, ""},
      {&kDouble, "hello world"},
      {&kDouble, "https://example.com/a?b=c&d=e#top"},
      {&kDouble, "Ops Team <ops@example.com>"},
      {&kDouble, "50% off; (maybe) {x} *"},
      {&kSingle, "https://example.com/search?q=a+b"},
      {&kSingle, "a | b > c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.place->plan) + ": " + c.value);
    EXPECT_EQ(explainCommand(*c.place, c.value),
              c.place->before + c.value + c.place->after);
  }
}

TEST_F(CallerValues, ValuesThatWouldChangeTheCommandAreRefused) {
  struct Case {
    const Place* place;
    std::string value;
    const char* bad;
  };

  const char* unq = "unquoted";
  const Case cases[] = {
      {&kUnquoted, "1; touch pwned; id", "\";\""},
      {&kUnquoted, "1 && touch pwned", "\" \""},
      {&kUnquoted, "$(touch pwned)", "\"$\""},
      {&kUnquoted, "`touch pwned`", "\"`\""},
      {&kUnquoted, "x|touch pwned", "\"|\""},
      {&kUnquoted, "x>pwned", "\">\""},
      {&kUnquoted, "*", "\"*\""},
      {&kUnquoted, "x\ntouch pwned", "\"\\n\""},
      {&kUnquoted, "--output=pwned", "a leading \"-\""},
      {&kDouble, "$(touch pwned)", "\"$\""},
      {&kDouble, "\"; touch pwned; echo \"", "\"\\\"\""},
      {&kDouble, "`touch pwned`", "\"`\""},
      {&kDouble, "x\\", "\"\\\\\""},
      {&kDouble, "-rf", "a leading \"-\""},
      {&kSingle, "x'; touch pwned; echo '", "\"'\""},
      {&kSingle, "a\r\nb", "\"\\r\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.place->plan) + ": " + c.value);
    const char* quoting = c.place == &kUnquoted ? unq
                          : c.place == &kSingle ? "inside single quotes"
                                                : "inside double quotes";
    const std::string want = refusal(c.bad, quoting);
    const nlohmann::json inputs = {{"v", c.value}};
    EXPECT_EQ(explainCommand(*c.place, c.value), want);
    const std::string file = plans_.path() + "/" + c.place->plan + ".yaml";
    EXPECT_EQ(call("plan.dry_run", {{"file", file}, {"inputs", inputs}}), want);
    EXPECT_EQ(call("plan.run", {{"file", file}, {"inputs", inputs}}), want);
    EXPECT_EQ(call(c.place->plan, inputs), want);
    EXPECT_FALSE(ranAnything());
  }
}

TEST_F(CallerValues, NamesTheFirstStepThatWouldHoldTheValue) {
  plans_.Write("two.yaml", R"(name: two
inputs:
  v: {}
steps:
  - id: quoted
    run: echo "${{inputs.v}}"
  - id: bare
    run: echo ${{inputs.v}}
  - id: later
    run: echo '${{inputs.v}}'
)");
  EXPECT_EQ(call("two", {{"v", "a b"}}),
            "[VALIDATION_ERROR] input \"v\" holds \" \", which would change "
            "the command of step \"bare\" (unquoted there); the plan can read "
            "the value as \"$FQ_INPUT_v\" instead");
}

TEST_F(CallerValues, DefaultsAreTheAuthorsAndPassUnchecked) {
  plans_.Write("defaults.yaml", R"(name: defaults
inputs:
  greeting:
    default: "hello; echo world"
steps:
  - id: say
    run: echo ${{inputs.greeting}}
)");
  nlohmann::json result =
      nlohmann::json::parse(call("defaults", nlohmann::json::object()));
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["steps"][0]["stdout_ref"], "hello\nworld\n");
  EXPECT_EQ(call("defaults", {{"greeting", "hello; echo world"}}),
            "[VALIDATION_ERROR] input \"greeting\" holds \";\", which would "
            "change the command of step \"say\" (unquoted there); the plan "
            "can read the value as \"$FQ_INPUT_greeting\" instead");
}

TEST_F(CallerValues, TheEnvironmentFormIsSafeForAnyValue) {
  plans_.Write("env.yaml", R"(name: env
inputs:
  count: {}
steps:
  - id: show
    run: printf '[%s]' "$FQ_INPUT_count"
)");
  const std::string attack = "1; touch pwned; id";
  nlohmann::json result =
      nlohmann::json::parse(call("env", {{"count", attack}}));
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["steps"][0]["stdout_ref"], "[" + attack + "]");
  EXPECT_FALSE(fs::exists(work_.path() + "/pwned"));
}

// A step output carries what a command or a server gave: it is checked
// where a reference puts it, when the run reaches that step.
TEST_F(CallerValues, StepOutputsAreRefusedWhenTheStepWouldRun) {
  plans_.Write("chain.yaml", R"(name: chain
inputs:
  v: {}
steps:
  - id: fetch
    run: printf '%s' "$FQ_INPUT_v"
    outputs:
      body: stdout
  - id: report
    run: echo ${{steps.fetch.outputs.body}} > report.txt
)");
  EXPECT_EQ(call("chain", {{"v", "x; touch pwned"}}),
            "resolving template for step \"report\": output \"body\" of step "
            "\"fetch\" holds \";\", which would change the command (unquoted "
            "there); the plan can read the value as \"$FQ_STEP_fetch_body\" "
            "instead");
  EXPECT_FALSE(fs::exists(work_.path() + "/pwned"));

  nlohmann::json ok = nlohmann::json::parse(call("chain", {{"v", "fine"}}));
  ASSERT_TRUE(ok.is_object());
  EXPECT_EQ(ok["success"], true);
  std::ifstream report(work_.path() + "/report.txt");
  std::string line;
  std::getline(report, line);
  EXPECT_EQ(line, "fine");

  // The engine's own placeholders are not values from anyone.
  nlohmann::json explained = nlohmann::json::parse(call(
      "plan.explain",
      {{"file", plans_.path() + "/chain.yaml"}, {"inputs", {{"v", "x; y"}}}}));
  ASSERT_TRUE(explained.is_object());
  EXPECT_EQ(explained["steps"][1]["command"],
            "echo <fetch.stdout> > report.txt");
}

class CallerPaths : public CallerValues {
 protected:
  void SetUp() override {
    fs::create_directories(work_.path() + "/w/conf");
    plans_.Write("note.yaml", R"(name: note
inputs:
  title: {}
steps:
  - id: save
    action: file.write
    with:
      path: notes/${{inputs.title}}.txt
      content: x
)");
    plans_.Write("setting.yaml", R"(name: setting
inputs:
  name: {}
steps:
  - id: store
    action: json.set
    with:
      file: conf/${{inputs.name}}.json
      path: a.b
      value: x
)");
    plans_.Write("anywhere.yaml", R"(name: anywhere
inputs:
  to: {}
steps:
  - id: save
    action: file.write
    with:
      path: ${{inputs.to}}
      content: x
)");
  }

  std::string callIn(const std::string& tool, const nlohmann::json& args) {
    nlohmann::json req = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", args}}}};
    return toolText(answer(req.dump(), work_.path() + "/w", plans_.path()));
  }

  size_t runs() const {
    const fs::path dir = work_.path() + "/w/.farrowquill/runs";
    return fs::exists(dir) ? std::distance(fs::directory_iterator(dir),
                                           fs::directory_iterator())
                           : 0;
  }
};

TEST_F(CallerPaths, ValuesAfterOtherTextMayNotClimbOut) {
  struct Case {
    const char* tool;
    const char* input;
    std::string value;
    std::string written;  // below work_, empty when refused
    std::string param, step;
  };

  const Case cases[] = {
      {"note", "title", "today", "w/notes/today.txt", "path", "save"},
      {"note", "title", "2024/05/x", "w/notes/2024/05/x.txt", "path", "save"},
      {"note", "title", "..", "w/notes/...txt", "path", "save"},
      {"note", "title", "../../../x", "", "path", "save"},
      {"note", "title", "a/../../up", "", "path", "save"},
      {"note", "title", "../notes/x", "", "path", "save"},
      {"setting", "name", "prod", "w/conf/prod.json", "file", "store"},
      {"setting", "name", "../../x", "", "file", "store"},
      // The whole parameter: the plan leaves the place to the caller.
      {"anywhere", "to", "../chosen.txt", "chosen.txt", "path", "save"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const size_t runs_before = runs();
    std::string text = callIn(c.tool, {{c.input, c.value}});
    if (c.written.empty()) {
      EXPECT_EQ(text, std::string("[VALIDATION_ERROR] input \"") + c.input +
                          "\" would lead the path out of its place with a "
                          "\"..\" segment; only a reference at the start of a "
                          "path may choose where it leads (param \"" +
                          c.param + "\" of step \"" + c.step + "\")");
      EXPECT_EQ(runs(), runs_before);
    } else {
      EXPECT_TRUE(fs::exists(work_.path() + "/" + c.written)) << text;
    }
  }
  EXPECT_FALSE(fs::exists(work_.path() + "/x.txt"));
  EXPECT_FALSE(fs::exists(work_.path() + "/up.txt"));
}

TEST_F(CallerPaths, StepOutputsInAPathAreCheckedWhenTheStepRuns) {
  plans_.Write("relay.yaml", R"(name: relay
inputs:
  v: {}
  w: {}
steps:
  - id: pick
    run: printf '%s' "$FQ_INPUT_v"
    outputs:
      name: stdout
  - id: save
    action: file.write
    with:
      path: out/${{steps.pick.outputs.name}}
      content: x
)");
  EXPECT_EQ(callIn("relay", {{"v", "../../escaped"}}),
            "resolving param \"path\" for step \"save\": output \"name\" of "
            "step \"pick\" would lead the path out of its place with a \"..\" "
            "segment; only a reference at the start of a path may choose "
            "where it leads");
  EXPECT_FALSE(fs::exists(work_.path() + "/escaped"));

  // An output that spells a reference would have the input pass fill it in
  // behind the checks.
  EXPECT_EQ(callIn("relay", {{"v", "${{inputs.w}}"}, {"w", "../../escaped"}}),
            "resolving param \"path\" for step \"save\": a value would join "
            "the text around it into a reference");
  EXPECT_FALSE(fs::exists(work_.path() + "/escaped"));
}

TEST_F(CallerValues, APlanFileNameWithANulIsNotCutShort) {
  work_.Write("v", "name: v\nsteps:\n  - id: s\n    run: 'true'\n");
  EXPECT_EQ(call("plan.validate", {{"file", std::string("v\0.yaml", 7)}}),
            "reading plan file: open \"" + work_.path() +
                "/v\\x00.yaml\": the path holds a NUL byte");
}

// Serving only the plans of a directory: the built-in tools are gone from
// the list and answer like unknown tools.
class PlansOnly : public e2e::BinaryTest {};

TEST_F(PlansOnly, OffersOnlyThePlanDirectoryTools) {
  fs::create_directory(work_ / "plans");
  std::ofstream(work_ / "plans" / "hello.yaml")
      << "name: hello\nsteps:\n  - id: s\n    run: echo hi\n";
  const std::string requests =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"plan.run","arguments":{"file":"plans/hello.yaml"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"hello"}})"
      "\n";
  e2e::Ran r = Run({"mcp", "--plans", "plans", "--plans-only"}, requests);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<nlohmann::json> answers;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    answers.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(answers.size(), 3u) << r.out;
  const nlohmann::json& tools = answers[0]["result"]["tools"];
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["name"], "hello");
  EXPECT_EQ(answers[1]["error"]["code"], -32602);
  EXPECT_EQ(answers[1]["error"]["message"], "Unknown tool: plan.run");
  EXPECT_NE(answers[2]["result"]["content"][0]["text"].get<std::string>().find(
                "\"success\": true"),
            std::string::npos);
}

TEST_F(PlansOnly, NeedsAPlanDirectory) {
  e2e::Ran r = Run({"mcp", "--plans-only"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: --plans-only requires --plans\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace fq::mcp
