// The plan-directory tools: listing, schemas, lookup by plan name and calls
// with flat arguments.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/mcp_test_util.h"
#include "mcp/tools.h"

namespace fq::mcp {
namespace {

// The word ends up in the step's output, which lets a test tell which file ran when two of them
// declare the same name.
std::string echoPlan(const std::string& name, const std::string& word) {
  return "name: " + name + "\nsteps:\n  - id: say\n    run: echo " + word +
         "\n";
}

// A plan directory with plans that list, plans that do not, and look-alikes;
// the work directory is a separate one.
class PlanTools : public ::testing::Test {
 protected:
  // Seven files are expected to list: .yaml, a, b, d, e, f and g. The others each miss for a
  // reason of their own: c.yml and Z.YAML by extension, sub.yaml because it is a directory,
  // broken.yaml because it does not parse, nosteps.yaml because it has no steps. A file added here
  // changes the expected lists and the count of 7 in the tests below.
  void SetUp() override {
    plans_.Write("b.yaml", R"(name: beta
description: Beta plan
inputs:
  env:
    required: true
    description: Target
    default: dev
  region:
    description: ""
  zone:
    required: true
steps:
  - id: show
    run: echo "${{inputs.env}}/${{inputs.region}}/${{inputs.zone}}"
)");
    plans_.Write("a.yaml", echoPlan("alpha", "from-a"));
    plans_.Write("e.yaml", echoPlan("alpha", "from-e"));
    plans_.Write(".yaml", echoPlan("dot", "dot"));
    plans_.Write("d.yaml", echoPlan("plan.run", "shadow"));
    plans_.Write("c.yml", echoPlan("gamma", "gamma"));
    plans_.Write("Z.YAML", echoPlan("upper", "upper"));
    plans_.Write("sub.yaml/x.yaml", echoPlan("nested", "nested"));
    plans_.Write("broken.yaml", "name: broken\nsteps: [\n");
    plans_.Write("nosteps.yaml", "name: empty\n");
    plans_.Write("f.yaml", R"(name: unknown-action
steps:
  - id: s
    action: shell
)");
    plans_.Write("g.yaml", kDestructivePlan);
  }

  std::string list() {
    return answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                  work_.path(), plans_.path());
  }

  // The names of the listed tools after the five built-in ones.
  std::vector<std::string> listedPlanNames() {
    nlohmann::json j = nlohmann::json::parse(list(), nullptr, false);
    std::vector<std::string> names;
    const nlohmann::json& tools = j["result"]["tools"];
    // The built-in tools come first in the answer. A change in their number must be made here too,
    // or plan names shift in each test that uses this helper.
    for (size_t i = 5; i < tools.size(); ++i) {
      names.push_back(tools[i]["name"]);
    }
    return names;
  }

  // args_member is raw JSON pasted behind the closing quote of the name, so it is either empty or
  // starts with a comma. Being raw, it can hold what a built JSON object could not, such as the
  // same key twice.
  std::string call(const std::string& name, const std::string& args_member) {
    return answer(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" +
            name + "\"" + args_member + "}}",
        work_.path(), plans_.path());
  }

  // Fits only calls that answer with a run result. A validation text is not a JSON object, and an
  // unknown tool has no "result" member, so tests of those use call() directly.
  nlohmann::json callResult(const std::string& name,
                            const std::string& args_member) {
    return objectIn(toolText(call(name, args_member)));
  }

  TempDir plans_;
  TempDir work_;
};

// The order is that of the file names, not of the plan names: .yaml, a, b, d, e, f, g. Both files
// that declare alpha are listed, and so is the plan named like the built-in plan.run.
TEST_F(PlanTools, ListsLoadablePlanFilesInNameOrder) {
  EXPECT_EQ(listedPlanNames(),
            (std::vector<std::string>{"dot", "alpha", "beta", "plan.run",
                                      "alpha", "unknown-action", "careful"}));
}

TEST_F(PlanTools, DescribesEachPlanFromItsInputs) {
  std::string out = list();
  // The match is on the serialized text. The input env is listed as required although it has a
  // default, and the empty description of region is left out.
  EXPECT_NE(
      out.find(
          R"({"name":"beta","description":"Beta plan","inputSchema":{"properties":{)"
          R"("env":{"default":"dev","description":"Target","type":"string"},)"
          R"("region":{"type":"string"},"zone":{"type":"string"}},)"
          R"("required":["env","zone"],"type":"object"}})"),
      std::string::npos)
      << out;
  EXPECT_NE(
      out.find(R"({"name":"alpha","description":"Execute the alpha plan",)"
               R"("inputSchema":{"properties":{},"type":"object"}})"),
      std::string::npos)
      << out;
}

TEST_F(PlanTools, PlanToToolDefLeavesOutEmptyRequiredList) {
  plan::Plan p;
  p.name = "x<y";
  // Only the default is set, so the input is not required and the schema has no "required" key at
  // all. The "<" and "&" must come through unescaped.
  p.inputs["opt"].default_value = "a&b";
  ToolDef def = planToToolDef(p);
  EXPECT_EQ(def.name, "x<y");
  EXPECT_EQ(def.description, "Execute the x<y plan");
  EXPECT_EQ(
      def.input_schema,
      nlohmann::json::parse(
          R"({"properties":{"opt":{"default":"a&b","type":"string"}},"type":"object"})"));
}

TEST_F(PlanTools, NothingIsCached) {
  plans_.Write("0.yaml", echoPlan("zero", "zero"));
  std::filesystem::remove(plans_.path() + "/a.yaml");
  plans_.Write("e.yaml", echoPlan("epsilon", "from-e"));
  EXPECT_EQ(listedPlanNames(),
            (std::vector<std::string>{"dot", "zero", "beta", "plan.run",
                                      "epsilon", "unknown-action", "careful"}));
  nlohmann::json r = callResult("zero", "");
  EXPECT_EQ(r["steps"][0]["stdout_ref"], "zero\n");
}

// The lookup compares declared names, with case, and never file names: "b" finds nothing although
// b.yaml exists. Of the two alpha files the first in name order wins, and a missing directory
// gives an empty path like an unknown name.
TEST_F(PlanTools, FindsTheFirstFileDeclaringTheName) {
  EXPECT_EQ(findPlanFile("alpha", plans_.path()), plans_.path() + "/a.yaml");
  EXPECT_EQ(findPlanFile("beta", plans_.path()), plans_.path() + "/b.yaml");
  EXPECT_EQ(findPlanFile("b", plans_.path()), "");
  EXPECT_EQ(findPlanFile("ALPHA", plans_.path()), "");
  EXPECT_EQ(findPlanFile("alpha", plans_.path() + "/missing"), "");

  nlohmann::json r = callResult("alpha", R"(,"arguments":{})");
  EXPECT_EQ(r["steps"][0]["stdout_ref"], "from-a\n");
  EXPECT_EQ(r["success"], true);
}

TEST_F(PlanTools, CallsOfUnlistedNamesAreUnknownTools) {
  // The last three names are near misses: two are file names and one differs in case. The answer
  // is a JSON-RPC error, not a tool result with an error text.
  for (const std::string name : {"gamma", "upper", "nested", "broken", "empty",
                                 "b", "a.yaml", "Alpha"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(
        call(name, ""),
        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unknown tool: )" +
            name + R"("}})");
  }
  // The request has no "jsonrpc" member and is answered all the same. The server is not told of
  // plans_ here, so alpha is unknown.
  EXPECT_EQ(
      answer(R"({"id":2,"method":"tools/call","params":{"name":"alpha"}})",
             work_.path(), ""),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unknown tool: alpha"}})");
}

// A FIFO would block the listing forever and a device fill its memory: such
// entries are left out like plans that fail to load, and the rest is served.
TEST_F(PlanTools, EntriesThatAreNoRegularFilesAreLeftOut) {
  const std::filesystem::path dir = plans_.path();
  ASSERT_EQ(mkfifo((dir / "fifo.yaml").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.yaml");
  std::filesystem::create_symlink(dir / "a.yaml", dir / "link.yaml");
  // link.yaml leads to a regular file, so it is listed, last by its own name. zero.yaml is a link
  // as well but leads to a device: what counts is the target.
  EXPECT_EQ(listedPlanNames(), (std::vector<std::string>{
                                   "dot", "alpha", "beta", "plan.run", "alpha",
                                   "unknown-action", "careful", "alpha"}));
  // No file declares this name, so the search cannot stop early and has to get past the FIFO too.
  EXPECT_EQ(
      call("nothing", ""),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unknown tool: nothing"}})");
}

TEST_F(PlanTools, BuiltinNamesReachTheBuiltinTools) {
  // d.yaml declares plan.run and would echo "shadow". The text about reading a plan file shows
  // that the built-in tool answered instead.
  std::string text = toolText(call("plan.run", R"(,"arguments":{})"));
  EXPECT_TRUE(text.starts_with("reading plan file: ")) << text;
}

TEST_F(PlanTools, ArgumentsAreTheFlatInputMap) {
  struct Case {
    std::string args_member, out;
  };

  // The default applies only when the key is absent: without env the output starts with "dev", but
  // with env as 5 or null it is empty. A value that is not a string counts as given and empty,
  // which also satisfies the required zone. Of two equal keys the last wins, unknown keys are
  // ignored, and a nested "inputs" object is not unwrapped.
  const Case cases[] = {
      {R"(,"arguments":{"env":"prod","zone":"z1","region":"r"})",
       "prod/r/z1\n"},
      {R"(,"arguments":{"zone":"z1","region":"r"})", "dev/r/z1\n"},
      {R"(,"arguments":{"zone":"z1","env":5,"region":"r"})", "/r/z1\n"},
      {R"(,"arguments":{"zone":"z1","env":null,"region":true})", "//z1\n"},
      {R"(,"arguments":{"zone":"z1","region":"r","extra":"x"})", "dev/r/z1\n"},
      {R"(,"arguments":{"zone":"z1","region":"r","region":"s"})", "dev/s/z1\n"},
      {R"(,"arguments":{"inputs":{"env":"prod"},"zone":{},"region":[]})",
       "dev//\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args_member);
    nlohmann::json r = callResult("beta", c.args_member);
    EXPECT_EQ(r["steps"][0]["stdout_ref"], c.out);
    EXPECT_EQ(r["steps"][0]["status"], "success");
  }
}

// Arguments that are absent, null or an array count as no inputs, and "Zone" does not match
// "zone". The required env is not reported because its default fills it.
TEST_F(PlanTools, MissingRequiredInputIsTheValidationText) {
  for (const std::string& args_member :
       {std::string(""), std::string(R"(,"arguments":null)"),
        std::string(R"(,"arguments":[1])"),
        std::string(R"(,"arguments":{"Zone":"z"})")}) {
    SCOPED_TRACE(args_member);
    EXPECT_EQ(toolText(call("beta", args_member)),
              R"([VALIDATION_ERROR] missing required input "zone")");
  }
}

// The action name does not keep a plan from loading, so the plan is listed and the error appears
// only when it is called.
TEST_F(PlanTools, UnknownActionIsListedAndAnswersTheValidationText) {
  EXPECT_EQ(toolText(call("unknown-action", "")),
            R"([TOOL_NOT_FOUND] step "s": unknown action "shell")");
}

TEST_F(PlanTools, DestructiveStepsAreAlwaysBlocked) {
  // "approve" is taken as just another input name, one the plan does not declare, and so has no
  // effect on the block. The step after the blocked one is skipped.
  nlohmann::json r = callResult("careful", R"(,"arguments":{"approve":true})");
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["steps"][0]["status"], "blocked");
  EXPECT_EQ(r["steps"][1]["status"], "skipped");
  EXPECT_FALSE(std::filesystem::exists(work_.path() + "/wiped.txt"));
}

TEST_F(PlanTools, RunsInTheServerWorkDirectory) {
  nlohmann::json r = callResult("alpha", "");
  std::string run_id = r["run_id"];
  EXPECT_TRUE(std::filesystem::exists(work_.path() + "/.farrowquill/runs/" +
                                      run_id + "/result.json"));
  EXPECT_FALSE(std::filesystem::exists(plans_.path() + "/.farrowquill"));
}

TEST_F(PlanTools, RelativePlanDirectoryIsReadFromTheCurrentDirectory) {
  std::string relative =
      std::filesystem::relative(plans_.path(), std::filesystem::current_path())
          .string();
  ASSERT_FALSE(relative.starts_with("/"));
  std::vector<ToolDef> tools = loadPlanTools(relative);
  // loadPlanTools returns the plans without the built-in tools, hence 7 and alpha at index 1. The
  // size is asserted first because tools[1] would be out of range on a short list.
  ASSERT_EQ(tools.size(), 7u);
  EXPECT_EQ(tools[1].name, "alpha");
  // The path found starts with the directory as it was passed in and is not made absolute.
  EXPECT_EQ(findPlanFile("beta", relative), relative + "/b.yaml");
}

TEST_F(PlanTools, ServesFromSeveralThreadsAtOnce) {
  const std::string expected_list = list();
  // Sized before the threads start, so that each thread writes its own element without a lock and
  // the vector never reallocates. The ids are read only after the joins.
  std::vector<std::string> run_ids(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < run_ids.size(); ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list(), expected_list);
      }
      nlohmann::json r = callResult("alpha", "");
      EXPECT_EQ(r["steps"][0]["stdout_ref"], "from-a\n");
      // get() on a value that is not a string throws, and an exception that leaves a thread
      // function ends the whole program. The empty id used instead makes the file check below
      // fail.
      run_ids[t] =
          r["run_id"].is_string() ? r["run_id"].get<std::string>() : "";
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (const std::string& id : run_ids) {
    EXPECT_TRUE(std::filesystem::exists(work_.path() + "/.farrowquill/runs/" +
                                        id + "/result.json"))
        << id;
  }
}

}  // namespace
}  // namespace fq::mcp
