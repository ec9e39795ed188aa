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
  // Serves as the plan's name, its file name without .yaml, and the name of the tool that runs it.
  const char* plan;
  std::string before, after;  // the command around the reference
  std::string expansion;      // what stands for it in the command that runs
};

// The reference is a word of its own here, so the expansion brings its own double quotes; without
// them sh would split the value at spaces and expand a * in it.
const Place kUnquoted = {"unquoted", "printf '[%s]' ", " y",
                         "\"${FQ_INPUT_v}\""};
// Inside single quotes sh expands nothing, so the expansion closes them, reads the variable in
// double quotes and opens them again.
const Place kSingle = {"single", "printf '[%s]' 'x", "' y",
                       "'\"${FQ_INPUT_v}\"'"};
// The plan's own double quotes already keep the value in one word, so the bare expansion is
// enough.
const Place kDouble = {"double", "printf '[%s]' \"x", "\" y", "${FQ_INPUT_v}"};
const Place kArith = {"arith", "printf '[%s]' $((", " + 1))", "${FQ_INPUT_v}"};
// The delimiter EOF is not quoted, so sh expands variables in the body; a quoted one would make it
// literal text.
const Place kHeredoc = {"heredoc", "cat <<EOF\n[", "]\nEOF\n", "${FQ_INPUT_v}"};
const Place* const kPlaces[] = {&kUnquoted, &kSingle, &kDouble, &kArith,
                                &kHeredoc};

// The command is written as a JSON string, which YAML reads as a double-quoted scalar. Quotes and
// the here-document's line breaks become escapes, so the command stays on one line and the
// indentation cannot break it.
std::string placePlan(const Place& p) {
  nlohmann::json run = p.before + "${{inputs.v}}" + p.after;
  return std::string("name: ") + p.plan +
         "\ninputs:\n  v:\n    required: true\nsteps:\n  - id: show\n"
         "    run: " +
         run.dump() + "\n";
}

// Plans live in one directory and steps run in another, so whatever appears in work_ was left by a
// run and not by the setup.
class CallerValues : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Place* p : kPlaces) {
      // Each plan can be reached in two ways: as a file given to the plan.* tools, and as a tool
      // of its own called by the plan's name.
      plans_.Write(std::string(p->plan) + ".yaml", placePlan(*p));
    }
  }

  // The text of a tools/call answer.
  std::string call(const std::string& tool, const nlohmann::json& args) {
    // The arguments travel as a complete JSON-RPC request, so quotes, line breaks and NUL bytes in
    // a value pass through JSON escaping and decoding as they would from a client.
    nlohmann::json req = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", args}}}};
    return toolText(answer(req.dump(), work_.path(), plans_.path()));
  }

  std::string file(const Place& p) const {
    return plans_.path() + "/" + p.plan + ".yaml";
  }

  // The first step's member of a tool result, or the text that is no result.
  std::string firstStep(const std::string& text, const char* member) {
    // Parsing with exceptions off turns a refusal, which is plain text, into a value that is no
    // object. The text is then returned as it is and shows up in the failing comparison.
    nlohmann::json result = nlohmann::json::parse(text, nullptr, false);
    if (!result.is_object()) {
      return text;
    }
    return result["steps"][0].value(member, "");
  }

  // What the step printed when run as the command line runs it.
  std::string commandLineOutput(const Place& p, const std::string& v) {
    // Loads and runs the plan through the engine, without the tool server, to give the output that
    // the server's answer is measured against.
    Expected<plan::Plan> plan = plan::LoadFile(file(p));
    EXPECT_TRUE(plan.ok());
    Expected<engine::Result> r =
        engine::RunPlan(*plan, {{"v", v}},
                        engine::RunOptions{.mode = engine::Mode::kRun,
                                           .work_dir = work_.path()});
    EXPECT_TRUE(r.ok());
    // After a failed run there are no steps to read, so an empty string is returned and the
    // caller's comparison fails as well.
    return r.ok() ? r->steps[0].stdout_ref : "";
  }

  // A run leaves its record below .farrowquill, and the values used in these tests create pwned if
  // sh ever executes them. Either one means that something started.
  bool ranAnything() const {
    return fs::exists(work_.path() + "/.farrowquill") ||
           fs::exists(work_.path() + "/pwned");
  }

  TempDir work_, plans_;
};

// The command that runs holds no byte of the value, and prints what the
// command line prints for the same value wherever the shell keeps it data.
TEST_F(CallerValues, ValuesReachTheCommandAsExpansions) {
  struct Case {
    const Place* place;
    std::string value;
  };

  // "-7" passes in the double-quoted place because an x stands before it, so the dash does not
  // begin the word. In the arithmetic place 41 is computed with, printing [42], and a negative
  // integer is allowed too.
  const Case cases[] = {
      {&kUnquoted, "hello"},
      {&kUnquoted, "v1.2.3-rc.1"},
      {&kUnquoted, "/var/log/app.log"},
      {&kUnquoted, "ops@example.com"},
      {&kUnquoted, "Grüße"},
      {&kDouble, "hello world"},
      {&kDouble, "https://example.com/a?b=c&d=e#top"},
      {&kDouble, "Ops Team <ops@example.com>"},
      {&kDouble, "it's 50% off; (maybe) {x} *"},
      {&kDouble, "-7"},
      {&kSingle, "https://example.com/search?q=a+b"},
      {&kSingle, "a | b > c"},
      {&kArith, "41"},
      {&kArith, "-3"},
      {&kHeredoc, "it's \"quoted\" text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.place->plan) + ": " + c.value);
    // For the double-quoted place this is printf '[%s]' "x${FQ_INPUT_v}" y, whatever the value:
    // the command text must be the same for every row of one place.
    const std::string want =
        c.place->before + c.place->expansion + c.place->after;
    EXPECT_EQ(firstStep(call("plan.explain", {{"file", file(*c.place)},
                                              {"inputs", {{"v", c.value}}}}),
                        "command"),
              want);
    // The same plan is now run as its own tool, and it must report the very command that
    // plan.explain announced.
    const std::string ran = call(c.place->plan, {{"v", c.value}});
    EXPECT_EQ(firstStep(ran, "command"), want);
    EXPECT_EQ(firstStep(ran, "stdout_ref"),
              commandLineOutput(*c.place, c.value));
  }
}

// Text that would have been shell syntax stays text.
TEST_F(CallerValues, ShellSyntaxInAValueIsPrintedNotRun) {
  // Each text would change the outcome if sh read it as syntax: a separator or substitution would
  // create pwned, * would list files, two spaces would collapse into one, and ${HOME} would be
  // replaced.
  const std::string attacks[] = {
      "1; touch pwned; id",
      "$(touch pwned)",
      "`touch pwned`",
      "\"; touch pwned; echo \"",
      "x\ntouch pwned",
      "*",
      "a  b",
      "PATH=/nowhere",
      "\\",
      "${HOME}",
  };
  // The single-quoted and arithmetic places are left out because they refuse many of these texts
  // outright; the next test covers them.
  for (const Place* place : {&kUnquoted, &kDouble, &kHeredoc}) {
    for (const std::string& attack : attacks) {
      SCOPED_TRACE(std::string(place->plan) + ": " + attack);
      const std::string out =
          firstStep(call(place->plan, {{"v", attack}}), "stdout_ref");
      // Finding the text unchanged in the output shows that it was neither run nor altered on its
      // way through sh.
      EXPECT_NE(out.find(attack), std::string::npos) << out;
      EXPECT_FALSE(fs::exists(work_.path() + "/pwned"));
    }
  }
}

TEST_F(CallerValues, ValuesACommandCannotTakeAreRefusedBeforeAnythingRuns) {
  struct Case {
    const Place* place;
    std::string value;
    std::string want;  // after "[VALIDATION_ERROR] input "v" holds "
  };

  // The shared endings of the expected messages. A leading dash is refused for any value that
  // begins a word, even the plain number -1.
  const std::string option =
      "a leading \"-\" where it begins a word of the command of step "
      "\"show\", so a command could take it for an option; the plan can put "
      "\"--\" before it, or check the value";
  // Follows the offending character, which each row puts in front: for "a\r\nb" that is \r, the
  // first one met, written as an escape.
  const std::string single =
      ", which the command of step \"show\" cannot take (inside single "
      "quotes there); the plan can read the value as \"$FQ_INPUT_v\" instead";
  // The arithmetic place takes decimal integers alone, so even 1+1 is refused: sh evaluates what a
  // variable holds there, and an index such as a[$(...)] can run a command.
  const std::string arith =
      "text that is not a decimal integer, and the command of step \"show\" "
      "evaluates it as arithmetic";
  const Case cases[] = {
      {&kUnquoted, "--output=pwned", option},
      {&kUnquoted, "-1", option},
      {&kSingle, "x'; touch pwned; echo '", "\"'\"" + single},
      {&kSingle, "$(touch pwned)", "\"$\"" + single},
      {&kSingle, "a\r\nb", "\"\\r\"" + single},
      {&kArith, "a[$(touch pwned)]", arith},
      {&kArith, "1+1", arith},
      {&kDouble, std::string("a\0b", 3),
       "a NUL byte, which the command of step \"show\" cannot take; the plan "
       "can read the value as \"$FQ_INPUT_v\" instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.place->plan) + ": " + c.value);
    const std::string want = "[VALIDATION_ERROR] input \"v\" holds " + c.want;
    const nlohmann::json args = {{"file", file(*c.place)},
                                 {"inputs", {{"v", c.value}}}};
    // All four ways in must give the same refusal word for word: explaining, dry-running, running
    // by file, and calling the plan as a tool.
    EXPECT_EQ(call("plan.explain", args), want);
    EXPECT_EQ(call("plan.dry_run", args), want);
    EXPECT_EQ(call("plan.run", args), want);
    EXPECT_EQ(call(c.place->plan, {{"v", c.value}}), want);
    // Not even a run record may exist, so the refusal has to come before the run is set up and not
    // just before its first command.
    EXPECT_FALSE(ranAnything());
  }
}

// Where sh would not expand a variable, no reference may stand, whatever it
// holds: inputs, defaults and step outputs alike.
TEST_F(CallerValues, ReferencesWhereShWouldNotExpandAreRefused) {
  struct Case {
    std::string run, subject, where;
  };

  const std::string input = "input \"v\"";
  const std::string output = "output \"o\" of step \"first\"";
  // Here the place is refused and not the value: the default is the harmless word "fine", and the
  // output in the last row has not been produced yet.
  const Case cases[] = {
      {"echo hi # ${{inputs.v}}", input, "in a comment"},
      {"echo \\${{inputs.v}}", input, "directly after a backslash"},
      {"echo \"\\${{inputs.v}}\"", input, "directly after a backslash"},
      {"cat <<'EOF'\n${{inputs.v}}\nEOF\n", input,
       "in a here-document whose delimiter is quoted"},
      {"echo # ${{steps.first.outputs.o}}", output, "in a comment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    // The first step would create first.txt, so its absence below proves that the references of
    // later steps are checked before any step starts.
    plans_.Write("misplaced.yaml",
                 "name: misplaced\ninputs:\n  v: {default: fine}\nsteps:\n"
                 "  - id: first\n    run: echo first > first.txt\n"
                 "    outputs: {o: stdout}\n  - id: show\n    run: " +
                     nlohmann::json(c.run).dump() + "\n");
    // The advice names the variable after the kind of value: FQ_INPUT_ and the input's name, or
    // FQ_STEP_ with the step and the output.
    const std::string var =
        c.subject == input ? "$FQ_INPUT_v" : "$FQ_STEP_first_o";
    EXPECT_EQ(call("misplaced", nlohmann::json::object()),
              "[VALIDATION_ERROR] " + c.subject +
                  " stands where sh would not expand it (" + c.where +
                  ") in the command of step \"show\"; the plan can read the "
                  "value as \"" +
                  var + "\" instead");
    EXPECT_FALSE(fs::exists(work_.path() + "/first.txt"));
  }
}

TEST_F(CallerValues, NamesTheFirstStepThatWouldHoldTheValue) {
  // In "inside" an x stands before the value, so -n does not begin the word and is accepted there.
  // "bare" is the first step where it does, and the message must name that one, not "later".
  plans_.Write("two.yaml", R"(name: two
inputs:
  v: {}
steps:
  - id: inside
    run: echo "x${{inputs.v}}"
  - id: bare
    run: echo ${{inputs.v}}
  - id: later
    run: echo '${{inputs.v}}'
)");
  EXPECT_EQ(call("two", {{"v", "-n"}}),
            "[VALIDATION_ERROR] input \"v\" holds a leading \"-\" where it "
            "begins a word of the command of step \"bare\", so a command "
            "could take it for an option; the plan can put \"--\" before it, "
            "or check the value");
}

// One rule for every value: a default is checked and expanded like a
// caller's input.
TEST_F(CallerValues, DefaultsFollowTheSameRule) {
  // The greeting's semicolon is harmless because it is expanded inside quotes, but the flag's -v
  // begins a word and is refused although the plan's own author wrote it.
  plans_.Write("defaults.yaml", R"(name: defaults
inputs:
  greeting:
    default: "hello; echo world"
  flag:
    default: "-v"
steps:
  - id: say
    run: echo ${{inputs.greeting}}
  - id: list
    run: ls ${{inputs.flag}}
)");
  const std::string refused =
      "[VALIDATION_ERROR] input \"flag\" holds a leading \"-\" where it "
      "begins a word of the command of step \"list\", so a command could "
      "take it for an option; the plan can put \"--\" before it, or check "
      "the value";
  EXPECT_EQ(call("defaults", nlohmann::json::object()), refused);
  // Replacing the flag's default with "." lets the plan run, so the greeting can be checked: one
  // printed line, with no second echo executed.
  nlohmann::json result =
      nlohmann::json::parse(call("defaults", {{"flag", "."}}));
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["steps"][0]["stdout_ref"], "hello; echo world\n");
}

TEST_F(CallerValues, TheEnvironmentFormIsSafeForAnyValue) {
  // The command holds no reference, so there is no place for the value to be checked against; it
  // reaches the step through the environment and is read inside double quotes.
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

// A step output carries what a command or a server gave: it is expanded
// like an input, and checked where it stands when the run reaches its step.
TEST_F(CallerValues, StepOutputsAreExpandedAndCheckedWhenTheStepWouldRun) {
  // The fetch step echoes the input as its output, so the caller's value turns into a step output
  // that two later steps use in different places.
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
  - id: quote
    run: echo '${{steps.fetch.outputs.body}}' >> report.txt
)");
  // The report step accepts this text and runs; the single quote is refused only at the quote
  // step. The message says "resolving template" and has no [VALIDATION_ERROR], because the value
  // is unknown until fetch has run.
  EXPECT_EQ(call("chain", {{"v", "x'; touch pwned"}}),
            "resolving template for step \"quote\": output \"body\" of step "
            "\"fetch\" holds \"'\", which the command cannot take (inside "
            "single quotes there); the plan can read the value as "
            "\"$FQ_STEP_fetch_body\" instead");
  EXPECT_FALSE(fs::exists(work_.path() + "/pwned"));
  // A leading dash is already refused at the report step, the first to use the output as a bare
  // word.
  EXPECT_EQ(call("chain", {{"v", "-rf"}}),
            "resolving template for step \"report\": output \"body\" of step "
            "\"fetch\" holds a leading \"-\" where it begins a word of the "
            "command, so a command could take it for an option; the plan can "
            "put \"--\" before it, or check the value");

  nlohmann::json ok =
      nlohmann::json::parse(call("chain", {{"v", "x; touch pwned"}}));
  ASSERT_TRUE(ok.is_object());
  EXPECT_EQ(ok["steps"][1]["command"],
            "echo \"${FQ_STEP_fetch_body}\" > report.txt");
  std::ifstream report(work_.path() + "/report.txt");
  std::string line;
  // The quote step appends a second copy, so the first line is the one the report step wrote.
  std::getline(report, line);
  EXPECT_EQ(line, "x; touch pwned");
  EXPECT_FALSE(fs::exists(work_.path() + "/pwned"));
}

// Two names that make one variable name cannot both be read through it.
TEST_F(CallerValues, NamesSharingAVariableAreNotConfused) {
  // Both names become FQ_INPUT_a_b because the dash turns into an underscore, so one variable
  // would have to hold two values.
  plans_.Write("twins.yaml", R"(name: twins
inputs:
  a-b: {}
  a_b: {}
steps:
  - id: show
    run: echo ${{inputs.a-b}}
)");
  // With different values the step fails and explains why in its stderr, where printing either
  // value could have been wrong.
  EXPECT_EQ(
      firstStep(call("twins", {{"a-b", "one"}, {"a_b", "two"}}), "stderr_ref"),
      "input \"a-b\" shares the variable FQ_INPUT_a_b with another "
      "value");
  // With equal values it does not matter which name the variable came from, so the step runs.
  EXPECT_EQ(firstStep(call("twins", {{"a-b", "same"}, {"a_b", "same"}}),
                      "stdout_ref"),
            "same\n");
}

// Does not call the base SetUp, so the five place plans are absent here. The work directory is w
// below the temporary one, so a path that climbs one level out of w still lands where the tests
// can look for it.
class CallerPaths : public CallerValues {
 protected:
  void SetUp() override {
    fs::create_directories(work_.path() + "/w/conf");
    // The caller's value follows the fixed text notes/ here, as it follows conf/ in the next plan;
    // in "anywhere" it is the whole path, which is what decides whether ".." is allowed.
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

  // The same request as call() builds, but served with w as the work directory.
  std::string callIn(const std::string& tool, const nlohmann::json& args) {
    nlohmann::json req = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", args}}}};
    return toolText(answer(req.dump(), work_.path() + "/w", plans_.path()));
  }

  // Counts the run records made so far; before the first run the directory does not exist and the
  // count is 0.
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

  // What counts is a whole ".." segment: the title ".." becomes the file name "...txt" and is
  // accepted, while "../notes/x" is refused although it would end up in notes again. Plain
  // subdirectories such as 2024/05 are allowed.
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
    // Earlier rows have left records of their own, so a refused call is measured by the count
    // staying the same, not by it being zero.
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
  // The input w is used by no step; it is declared for the second call, whose output spells a
  // reference to it.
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
  // From w, out/../../escaped would lead to the file escaped beside w. The output is known only
  // after the pick step, so the check happens while the save step resolves its parameters.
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
  // A valid plan under the name that is left when the path is cut at its NUL byte: if that
  // happened, this file would be found and reported as valid.
  work_.Write("v", "name: v\nsteps:\n  - id: s\n    run: 'true'\n");
  // The explicit length 7 keeps the bytes after the NUL, which a plain C string would lose. The
  // message must show the NUL as \x00.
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
  // One request per line, the way the stdio transport reads them: list the tools, call a built-in
  // tool, then call the plan as a tool.
  const std::string requests =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"plan.run","arguments":{"file":"plans/hello.yaml"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"hello"}})"
      "\n";
  // Runs the real program, with the requests as its standard input; when they end it must exit
  // with status 0.
  e2e::Ran r = Run({"mcp", "--plans", "plans", "--plans-only"}, requests);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<nlohmann::json> answers;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    answers.push_back(nlohmann::json::parse(line));
  }
  // Checked before indexing, so that a missing answer stops the test and shows the whole output.
  ASSERT_EQ(answers.size(), 3u) << r.out;
  const nlohmann::json& tools = answers[0]["result"]["tools"];
  // The directory's one plan has to be the entire list; a built-in tool that was still offered
  // would raise the count.
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["name"], "hello");
  EXPECT_EQ(answers[1]["error"]["code"], -32602);
  EXPECT_EQ(answers[1]["error"]["message"], "Unknown tool: plan.run");
  // The same plan that could not be reached through plan.run still runs under its own name, so the
  // option removes the built-in tools without disabling runs.
  EXPECT_NE(answers[2]["result"]["content"][0]["text"].get<std::string>().find(
                "\"success\": true"),
            std::string::npos);
}

// The option without a directory would leave no tools to serve, so the program must stop with
// status 1 and say on stderr which option is needed.
TEST_F(PlansOnly, NeedsAPlanDirectory) {
  e2e::Ran r = Run({"mcp", "--plans-only"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: --plans-only requires --plans\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace fq::mcp
