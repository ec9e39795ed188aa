// The built-in plan tools: argument decoding, paths, and the answers of
// validate, explain, dry-run and run on real plan files.
#include "mcp/tools.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/mcp_test_util.h"
#include "mcp/stdio.h"

namespace fq::mcp {
namespace {

// The listed paths need not exist: the expected results follow from the text of the two arguments
// alone.
TEST(ResolvePath, AnchorsRelativePathsInTheWorkDirectory) {
  struct Case {
    std::string file, work_dir, path;
  };

  // A relative file is joined to the work directory and cleaned, and ".." stops at the root:
  // ../../../x.yaml in /w gives /x.yaml. An empty file gives the cleaned work directory itself. An
  // absolute path passes through untouched, even with ".." or a double slash in it.
  const Case cases[] = {
      {"plan.yaml", "/w", "/w/plan.yaml"},
      {"sub/plan.yaml", "/w/", "/w/sub/plan.yaml"},
      {"a//b/./c.yaml", "/w", "/w/a/b/c.yaml"},
      {"../up.yaml", "/w/sub", "/w/up.yaml"},
      {"../../../x.yaml", "/w", "/x.yaml"},
      {"", "/w/./sub/", "/w/sub"},
      {"dir/", "/w", "/w/dir"},
      {"/abs/../x.yaml", "/w", "/abs/../x.yaml"},
      {"//x.yaml", "/w", "//x.yaml"},
      {"x.yaml", ".", "x.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " in " + c.work_dir);
    EXPECT_EQ(resolvePath(c.file, c.work_dir), c.path);
  }
}

// Decoding reports no error: arguments of the wrong shape leave the defaults, which are an empty
// file, no inputs and approve false.
TEST(DecodeToolCallArgs, TakesWhatCanBeTakenAndKeepsDefaults) {
  struct Case {
    std::string arguments;
    std::string file;
    StringMap inputs;
    bool approve;
  };

  // For file and approve, a later value of the right type wins, while null or a wrong type leaves
  // the earlier one: "a", null, 7 gives "a". Repeated inputs objects merge, so a=1 followed by
  // b=2, a=3 gives a=3, b=2; null clears them and a list leaves them alone. Argument names ignore
  // case, but input names keep it, so A and a are two inputs. An input that is not text keeps its
  // name with an empty value.
  const Case cases[] = {
      {"", "", {}, false},
      {"null", "", {}, false},
      {"[1]", "", {}, false},
      {R"("file")", "", {}, false},
      {R"({"file":"a.yaml","inputs":{"env":"prod"},"approve":true})",
       "a.yaml",
       {{"env", "prod"}},
       true},
      {R"({"inputs":{"n":5,"b":true,"z":null,"o":{"x":"y"},"l":["x"],"s":"t"}})",
       "",
       {{"n", ""}, {"b", ""}, {"z", ""}, {"o", ""}, {"l", ""}, {"s", "t"}},
       false},
      {R"({"approve":"true"})", "", {}, false},
      {R"({"approve":1})", "", {}, false},
      {R"({"approve":true,"approve":false})", "", {}, false},
      {R"({"approve":true,"approve":null})", "", {}, true},
      {R"({"FILE":"x.yaml","Approve":true,"INPUTS":{"a":"1"}})",
       "x.yaml",
       {{"a", "1"}},
       true},
      {R"({"file":5,"inputs":"x","approve":[]})", "", {}, false},
      {R"({"file":"a","file":null,"file":7})", "a", {}, false},
      {R"({"inputs":{"a":"1"},"inputs":{"b":"2","a":"3"}})",
       "",
       {{"a", "3"}, {"b", "2"}},
       false},
      {R"({"inputs":{"a":"1"},"inputs":null})", "", {}, false},
      {R"({"inputs":{"a":"1"},"inputs":[1]})", "", {{"a", "1"}}, false},
      {R"({"inputs":{"A":"1","a":"2","a":"3"}})",
       "",
       {{"A", "1"}, {"a", "3"}},
       false},
      // Numbers past the double range are read like any other number.
      {R"({"file":"a.yaml","inputs":{"n":1e999,"m":-1e400},"x":1e999})",
       "a.yaml",
       {{"n", ""}, {"m", ""}},
       false},
      {R"({"inputs":{"k":"a\u003cb\n\ufffd"}})",
       "",
       {{"k", "a<b\n\xEF\xBF\xBD"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    ToolCallArgs args = decodeToolCallArgs(c.arguments);
    EXPECT_EQ(args.file, c.file);
    EXPECT_EQ(args.inputs, c.inputs);
    EXPECT_EQ(args.approve, c.approve);
  }
}

// A work directory holding plan files; tools are called as an agent would.
class BuiltinTools : public ::testing::Test {
 protected:
  // The plans differ in what they ask of a caller: required.yaml needs env, defaulted.yaml has a
  // fallback for it, and broken.yaml has an unclosed list so that reading succeeds and YAML
  // parsing fails.
  void SetUp() override {
    work_.Write("hello.yaml", R"(name: hello
steps:
  - id: greet
    run: echo hi
)");
    work_.Write("required.yaml", R"(name: needs-env
inputs:
  env:
    required: true
steps:
  - id: show
    run: echo "[${{inputs.env}}]"
)");
    work_.Write("defaulted.yaml", R"(name: defaulted
inputs:
  env:
    required: true
    default: dev
steps:
  - id: show
    run: echo "[${{inputs.env}}]"
)");
    // The tests below rely on this plan's two steps: "wipe", which leaves wiped.txt behind when it
    // runs, and "after", which prints its own name.
    work_.Write("destructive.yaml", kDestructivePlan);
    work_.Write("broken.yaml", "name: [unclosed\n");
  }

  // The text of the tool's answer; the call must succeed as a JSON-RPC call.
  std::string call(const std::string& name, const std::string& arguments) {
    // Goes through the encoded response and back, so the tests see the text as a client would
    // decode it.
    return toolText(
        encodeResponse(handleToolCall({name, arguments}, {work_.path(), ""})));
  }

  // For answers that are JSON results. Refusals come back as plain sentences, so tests that expect
  // one use call() instead.
  nlohmann::json callResult(const std::string& name,
                            const std::string& arguments) {
    return objectIn(call(name, arguments));
  }

  // GoogleTest builds a new fixture for each test, so plan files and run records do not carry over
  // from one test to the next.
  TempDir work_;
};

TEST_F(BuiltinTools, ValidateAnswersExactly) {
  JSONRPCResponse resp = handleToolCall(
      {"plan.validate", R"({"file":"hello.yaml"})"}, {work_.path(), ""});
  // handleToolCall leaves the version and id for its caller to fill in; without these two lines
  // the encoded text would hold an empty jsonrpc and a null id.
  resp.jsonrpc = "2.0";
  resp.id = 3;
  EXPECT_EQ(encodeResponse(resp),
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[)"
            R"({"text":"Plan is valid.","type":"text"}]}})");
}

// A plan that fails validation is still a successful tool call: the reason arrives as the answer's
// text, not as a JSON-RPC error.
TEST_F(BuiltinTools, ValidateReportsEveryFailureAsText) {
  struct Case {
    std::string arguments, text;
  };

  // plan.validate does not take inputs into account: the third row passes env and still gets the
  // missing input error, while a default in the plan satisfies it. The last two rows reach
  // hello.yaml by an absolute path and through "..", even though no sub directory was created.
  const Case cases[] = {
      {R"({"file":"required.yaml"})",
       R"(Validation failed: [VALIDATION_ERROR] missing required input "env")"},
      {R"({"file":"defaulted.yaml"})", "Plan is valid."},
      {R"({"file":"required.yaml","inputs":{"env":"x"}})",
       R"(Validation failed: [VALIDATION_ERROR] missing required input "env")"},
      {R"({"file":")" + work_.path() + R"(/hello.yaml"})", "Plan is valid."},
      {R"({"file":"sub/../hello.yaml"})", "Plan is valid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(call("plan.validate", c.arguments), c.text);
  }
  // Apart from the missing file, these arguments decode to an empty file name. That resolves to
  // the work directory itself, which cannot be read as a plan, so all four end in the same read
  // error.
  for (const std::string arguments :
       {R"({"file":"missing.yaml"})", "{}", "null", R"({"file":7})"}) {
    SCOPED_TRACE(arguments);
    EXPECT_TRUE(
        call("plan.validate", arguments).starts_with("reading plan file: "));
  }
  EXPECT_TRUE(call("plan.validate", R"({"file":"broken.yaml"})")
                  .starts_with("parsing YAML: "));
}

TEST_F(BuiltinTools, ExplainFillsDefaultsAndReportsValidationWithoutPrefix) {
  nlohmann::json r = callResult("plan.explain", R"({"file":"defaulted.yaml"})");
  EXPECT_EQ(r["steps"][0]["status"], "explain");
  // What is shown is what would run: the value stays in the environment.
  EXPECT_EQ(r["steps"][0]["command"], R"(echo "[${FQ_INPUT_env}]")");
  EXPECT_EQ(r["success"], true);
  // Explaining runs nothing and so leaves no run directory to name.
  EXPECT_FALSE(r.contains("artifacts"));

  // The default reaches the step when the caller gives nothing, and the caller's value replaces it
  // when given.
  r = callResult("plan.run", R"({"file":"defaulted.yaml"})");
  EXPECT_EQ(r["steps"][0]["stdout_ref"], "[dev]\n");
  r = callResult("plan.run",
                 R"({"file":"defaulted.yaml","inputs":{"env":"prod"}})");
  EXPECT_EQ(r["steps"][0]["stdout_ref"], "[prod]\n");

  // The bare error text, without the "Validation failed: " that plan.validate puts before it.
  EXPECT_EQ(call("plan.explain", R"({"file":"required.yaml"})"),
            R"([VALIDATION_ERROR] missing required input "env")");
  EXPECT_EQ(call("plan.dry_run", R"({"file":"required.yaml","inputs":null})"),
            R"([VALIDATION_ERROR] missing required input "env")");
}

// An input that is present but not text decodes to an empty string, and a present input beats the
// default. So env given as 5 prints [] and not [dev], and it also satisfies "required".
TEST_F(BuiltinTools, InputsThatAreNotTextAreEmptyAndKeepDefaultsOut) {
  for (const std::string value :
       {"5", "true", "null", "{}", R"(["x"])", R"("")"}) {
    SCOPED_TRACE(value);
    nlohmann::json r =
        callResult("plan.run", R"({"file":"defaulted.yaml","inputs":{"env":)" +
                                   value + "}}");
    EXPECT_EQ(r["steps"][0]["stdout_ref"], "[]\n");
  }
}

TEST_F(BuiltinTools, TheResultTextIsIndentedJSON) {
  std::string text = call("plan.dry_run", R"({"file":"hello.yaml"})");
  // The raw text is checked because parsing it into nlohmann::json would sort the members and lose
  // the layout: run_id has to come first, with two spaces per level.
  EXPECT_TRUE(text.starts_with("{\n  \"run_id\": \"")) << text;
  EXPECT_TRUE(text.ends_with("\n}")) << text;
  EXPECT_NE(text.find("\n  \"steps\": [\n    {\n      \"id\": \"greet\",\n"),
            std::string::npos)
      << text;
}

TEST_F(BuiltinTools, RunBlocksDestructiveStepsUnlessApproved) {
  struct Case {
    std::string tool, approve;
    bool runs;
  };

  // Only the JSON value true lifts the block; "true" in quotes and 1 decode to false. A dry run
  // stays blocked even with approval. The approve text starts with its own comma because it is
  // spliced in behind the file member.
  const Case cases[] = {
      {"plan.run", "", false},
      {"plan.run", R"(,"approve":false)", false},
      {"plan.run", R"(,"approve":"true")", false},
      {"plan.run", R"(,"approve":1)", false},
      {"plan.dry_run", R"(,"approve":true)", false},
      {"plan.run", R"(,"approve":true)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + c.approve);
    // Removes what an approved row may have left, so that the file's existence speaks for this row
    // alone.
    std::filesystem::remove(work_.path() + "/wiped.txt");
    nlohmann::json r =
        callResult(c.tool, R"({"file":"destructive.yaml")" + c.approve + "}");
    EXPECT_EQ(std::filesystem::exists(work_.path() + "/wiped.txt"), c.runs);
    EXPECT_EQ(r["success"], c.runs);
    if (c.runs) {
      EXPECT_EQ(r["steps"][0]["status"], "success");
      EXPECT_EQ(r["steps"][1]["status"], "success");
      EXPECT_EQ(r["steps"][1]["stdout_ref"], "after\n");
    } else {
      EXPECT_EQ(r["steps"][0]["status"], "blocked");
      // A skipped step reports its id and status and nothing else; comparing the whole object
      // catches any extra member.
      EXPECT_EQ(r["steps"][1],
                nlohmann::json({{"id", "after"}, {"status", "skipped"}}));
      EXPECT_EQ(r["failed_step_id"], "wipe");
      EXPECT_EQ(r["errors"][0]["type"], "SIDE_EFFECT_BLOCKED");
    }
  }
}

TEST_F(BuiltinTools, RunLeavesItsRecordInTheWorkDirectory) {
  std::string text = call("plan.run", R"({"file":"hello.yaml"})");
  nlohmann::json r = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(r.is_object()) << text;
  EXPECT_EQ(r["steps"][0]["stdout_ref"], "hi\n");
  // The run id from the answer is also the name of the run's directory, which is how a caller
  // finds the record.
  std::string run_dir =
      work_.path() + "/.farrowquill/runs/" + r["run_id"].get<std::string>();
  EXPECT_EQ(r["artifacts"], nlohmann::json::array({run_dir}));
  std::ifstream in(run_dir + "/result.json");
  std::stringstream saved;
  saved << in.rdbuf();
  // The saved file and the answer must match byte for byte, not just as equal JSON.
  EXPECT_EQ(saved.str(), text);

  nlohmann::json again = callResult("plan.run", R"({"file":"hello.yaml"})");
  // Running the same plan again must give a new id, or the second record would land in the first
  // one's directory.
  EXPECT_NE(again["run_id"], r["run_id"]);
}

// Whatever its size, a run's answer carries result.json's very text: a large
// one is escaped piece by piece as it is written, a small one at once.
TEST_F(BuiltinTools, RunAnswersOfAnySizeCarryTheRecordedResult) {
  // Bytes that every escape touches, a multibyte character that pieces must
  // not split, and a byte that is not UTF-8.
  const std::string unit = "a\"b\\<&>\x01\t\xC3\xA9\xE2\x80\xA8\xFF\n";
  for (size_t size : {size_t{1000}, size_t{3} << 20}) {
    std::string data;
    while (data.size() < size) {
      // Whole units of 16 bytes are added until the size is reached, so the small file has 1008
      // bytes and the large one exactly 3 MiB.
      data += unit;
    }
    work_.Write("data.bin", data);
    work_.Write("cat.yaml",
                "name: cat\nsteps:\n  - id: cat\n    run: cat data.bin\n");
    // The response is kept, not passed through call(), because the same object is written a second
    // time by the stdio transport below.
    JSONRPCResponse resp =
        handleToolCall({"plan.run", R"({"file":"cat.yaml"})"},
                       ServerOptions{work_.path(), ""});
    resp.jsonrpc = "2.0";
    resp.id = 9;
    std::string encoded = encodeResponse(resp);
    std::string text = toolText(encoded);
    nlohmann::json r = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(r.is_object()) << size;
    std::ifstream in(work_.path() + "/.farrowquill/runs/" +
                     r["run_id"].get<std::string>() + "/result.json");
    std::stringstream saved;
    saved << in.rdbuf();
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(saved.str() == text) << size;

    // The stdio transport writes the same line, the large one in pieces.
    FILE* out = std::tmpfile();
    writeResponseLine(fileno(out), resp);
    std::string line(encoded.size() + 2, '\0');  // room to see a longer one
    // Writing through the descriptor left the file position at the end; without going back to the
    // start, the read would find nothing.
    std::rewind(out);
    // Shrinks the buffer to what was read. A correct line fills encoded.size() + 1 bytes, which
    // leaves one of the spare bytes unused.
    line.resize(std::fread(line.data(), 1, line.size(), out));
    std::fclose(out);
    EXPECT_TRUE(line == encoded + "\n") << size;
  }
}

// The one table that lists the built-in tools also routes their calls: each
// listed name reaches its tool, unless the server serves only its plans.
TEST_F(BuiltinTools, EveryListedToolAnswersItsCall) {
  // One telling piece of each tool's answer for hello.yaml, enough to show that the name reached
  // its own tool and not another.
  const std::map<std::string, std::string> answers = {
      {"plan.validate", "Plan is valid."},  {"plan.explain", "explain"},
      {"plan.dry_run", "dry-run"},          {"plan.run", "success"},
      {"plan.schema", "Plan YAML Schema:"},
  };
  // A tool added to the table without an entry in the map stops the test here, before
  // answers.at(name) could throw.
  ASSERT_EQ(builtinTools().size(), answers.size());
  for (const BuiltinTool& tool : builtinTools()) {
    const std::string& name = tool.def.name;
    SCOPED_TRACE(name);
    std::string text = call(name, R"({"file":"hello.yaml"})");
    EXPECT_NE(text.find(answers.at(name)), std::string::npos) << text;
    // With the third option set, the same name and arguments must be refused in the words used for
    // a tool that does not exist.
    JSONRPCResponse refused = handleToolCall(
        {name, R"({"file":"hello.yaml"})"}, {work_.path(), work_.path(), true});
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_EQ(refused.error->message, "Unknown tool: " + name);
  }
}

TEST_F(BuiltinTools, NamesDifferingInCaseAreNoBuiltinTools) {
  std::string out = encodeResponse(handleToolCall(
      {"PLAN.VALIDATE", R"({"file":"hello.yaml"})"}, {work_.path(), ""}));
  // Tool names are matched exactly, unlike the argument names inside a call. The empty jsonrpc and
  // null id appear because this test does not fill them in.
  EXPECT_EQ(out, R"({"jsonrpc":"","id":null,"error":{"code":-32602,)"
                 R"("message":"Unknown tool: PLAN.VALIDATE"}})");
}

}  // namespace
}  // namespace fq::mcp
