// The plan commands from the built binary: the common flow with inputs and
// defaults, the console reports, JSON output, validate, and the run record.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"

namespace fq::e2e {
namespace {

// "who" can fall back to its default while "greeting" has to be given. The second step consumes
// the output of the first, so a full run covers input resolution, captured output and a file
// write.
const char kGreet[] = R"(name: greet
description: Says hello
inputs:
  who:
    default: world
  greeting:
    required: true
steps:
  - id: hello
    name: Say it
    run: echo ${{inputs.greeting}} ${{inputs.who}}
    outputs:
      text: stdout
  - id: save
    action: file.write
    with:
      path: out/hello.txt
      content: ${{steps.hello.outputs.text}}
)";

// Step two fails after two lines on standard error, which end up in the hint; step three is there
// to be reported as skipped.
const char kPipeline[] = R"(name: pipeline
steps:
  - id: one
    run: echo one
  - id: two
    run: echo first >&2; echo second >&2; exit 2
  - id: three
    run: echo three
)";

// The quotes in the name exercise escaping in the reports, and && and > in the first command
// exercise it in JSON. The destructive step sits in the middle so that one step precedes the block
// and one follows it.
const char kRelease[] = R"(name: 'say "hi"'
steps:
  - id: build
    run: echo a && echo b > built.txt
  - id: publish
    run: echo published > published.txt
    destructive: true
  - id: notify
    action: env.get
    with: {name: HOME}
)";

const char kValidateUsage[] =
    "Usage:\n"
    "  farrowquill validate <plan.yaml> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for validate\n"
    "\n"
    "Global Flags:\n"
    "      --json   Output raw JSON\n";

// The usage of run, dry-run or explain, which differ in name and flags.
std::string PlanUsage(const std::string& cmd) {
  std::string flags =
      cmd == "run" ? "      --approve             Allow destructive steps\n"
                   : "";
  return "Usage:\n"
         "  farrowquill " +
         cmd +
         " <plan.yaml> [flags]\n"
         "\n"
         "Flags:\n" +
         flags + "  -h, --help                help for " + cmd +
         "\n"
         "      --input stringArray   Input values (key=value)\n"
         "\n"
         "Global Flags:\n"
         "      --json   Output raw JSON\n";
}

// The error appears twice, ahead of the usage and after it. The usage texts already end in a
// newline, so the extra "\n" yields the blank line before the second copy.
std::string ErrorBlock(const std::string& error, const std::string& usage) {
  return "Error: " + error + "\n" + usage + "\n" + error + "\n";
}

using RunReport = BinaryTest;

TEST_F(RunReport, SuccessIsTwoLinesAndLeavesARunRecord) {
  Write("deploy.yaml",
        "name: deploy\nsteps:\n  - id: build\n    run: echo built\n");
  Ran r = Run({"run", "deploy.yaml"});
  EXPECT_EQ(MaskRunID(r.out),
            "Plan \"deploy\" completed successfully.\nRun ID: <run id>\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // "Run ID: " is 8 characters long and a UUID 36, so this cuts out the bare id, which names the
  // directory of the record. It has to come from the unmasked output.
  std::string id = r.out.substr(r.out.find("Run ID: ") + 8, 36);
  std::filesystem::path record = work_ / ".farrowquill" / "runs" / id;
  EXPECT_EQ(Read(record / "steps" / "build.stdout"), "built\n");
  EXPECT_TRUE(std::filesystem::exists(record / "result.json"));
}

TEST_F(RunReport, AFailedStepShowsErrorAndHintAndStillExitsZero) {
  Write("pipeline.yaml", kPipeline);
  Ran r = Run({"run", "pipeline.yaml"});
  // The hint is "Check ", the step's standard error and " for details". The error text
  // "first\nsecond\n" keeps its final newline, hence the line that starts with a space.
  EXPECT_EQ(MaskRunID(r.out),
            "Plan \"pipeline\" failed at step \"two\".\n"
            "  Error: step \"two\" failed with exit code 2\n"
            "  Hint: Check first\n"
            "second\n"
            " for details\n"
            "Run ID: <run id>\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(RunReport, ABlockedStepNeedsApproval) {
  Write("release.yaml", kRelease);
  Ran r = Run({"run", "release.yaml"});
  EXPECT_EQ(MaskRunID(r.out),
            "Plan \"say \\\"hi\\\"\" failed at step \"publish\".\n"
            "  Error: step \"publish\" is destructive and --approve was not "
            "set\n"
            "  Hint: Re-run with --approve to allow destructive steps\n"
            "Run ID: <run id>\n");
  EXPECT_EQ(r.status, 0);
  // The block comes when the run reaches the destructive step, so the effects of the step before
  // it remain.
  EXPECT_TRUE(std::filesystem::exists(work_ / "built.txt"));
  EXPECT_FALSE(std::filesystem::exists(work_ / "published.txt"));

  // With approval the run goes on to notify, which reads HOME, so this half needs HOME set in the
  // environment that the binary inherits.
  r = Run({"run", "--approve", "release.yaml"});
  EXPECT_EQ(MaskRunID(r.out),
            "Plan \"say \\\"hi\\\"\" completed successfully.\n"
            "Run ID: <run id>\n");
  EXPECT_EQ(Read(work_ / "published.txt"), "published\n");
}

TEST_F(RunReport, RelativeFilePathsLandInTheCurrentDirectory) {
  Write("greet.yaml", kGreet);
  Ran r = Run({"run", "greet.yaml", "--input", "greeting=hi"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // echo ends its line with a newline, but the file has none: the published output of a run step
  // is trimmed, while the record keeps "built\n" in the test above. The out directory did not
  // exist before the run.
  EXPECT_EQ(Read(work_ / "out" / "hello.txt"), "hi world");
}

using JsonOutput = BinaryTest;

TEST_F(JsonOutput, IsOneCompactLineWithEscapes) {
  Write("pipeline.yaml", kPipeline);
  Write("release.yaml", kRelease);

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> holds;
  };

  const Case cases[] = {
      {{"--json", "run", "pipeline.yaml"},
       {"{\"run_id\":\"<run id>\",\"success\":false,\"failed_step_id\":\"two\"",
        "{\"id\":\"three\",\"status\":\"skipped\"}",
        "\"artifacts\":[\"" + work_.string() +
            "/.farrowquill/runs/<run id>\"]"}},
      {{"dry-run", "release.yaml", "--json"},
       {"\"command\":\"echo a \\u0026\\u0026 echo b \\u003e built.txt\"",
        "\"status\":\"blocked\""}},
      {{"explain", "--json", "release.yaml"},
       {"\"success\":true", "\"command\":\"action: env.get\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = Run(c.args);
    std::string out = MaskRunID(r.out);
    for (const std::string& h : c.holds) {
      EXPECT_NE(out.find(h), std::string::npos) << h << "\n" << out;
    }
    // The first newline must be the last byte, so the output is one line. Empty output would pass
    // here too, since npos equals 0 - 1, but the holds checks above rule that out.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    EXPECT_EQ(out.find("\": "), std::string::npos) << out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(JsonOutput, AFailedWriteEndsWithTheErrorBlock) {
  Write("release.yaml", kRelease);
  // /dev/full can be opened, but writes to it fail for lack of space. Run returns an empty out
  // when the path is replaced, so the test looks at standard error and the status.
  Ran r = Run({"--json", "dry-run", "release.yaml"}, "", "/dev/full");
  EXPECT_EQ(r.err, ErrorBlock("write /dev/stdout: no space left on device",
                              PlanUsage("dry-run")));
  EXPECT_EQ(r.status, 1);

  // The console report ignores write failures.
  r = Run({"dry-run", "release.yaml"}, "", "/dev/full");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

using ConsoleReports = BinaryTest;

TEST_F(ConsoleReports, DryRunBlocksTheDestructiveStepAndSkipsTheRest) {
  Write("release.yaml", kRelease);
  Ran r = Run({"dry-run", "release.yaml"});
  // A blocked step still shows its command, while a skipped one shows its heading alone. The
  // status is 0 although the plan could not complete without approval.
  EXPECT_EQ(r.out,
            "Dry-run: say \"hi\"\n"
            "\n"
            "Step: build [dry-run]\n"
            "  Would run: echo a && echo b > built.txt\n"
            "\n"
            "Step: publish [blocked]\n"
            "  Would run: echo published > published.txt\n"
            "\n"
            "Step: notify [skipped]\n"
            "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(std::filesystem::exists(work_ / "built.txt"));
  // A dry run must not even create the directory for run records.
  EXPECT_FALSE(std::filesystem::exists(work_ / ".farrowquill"));
}

TEST_F(ConsoleReports, ExplainShowsResolvedStepsAndPathsAsWritten) {
  Write("greet.yaml", kGreet);
  Ran r = Run({"explain", "greet.yaml", "--input", "greeting=hi"});
  // No step runs here, so the output of hello is the placeholder "<hello.stdout>", and its 14
  // characters are the 14 bytes reported. Renaming the step or the output source changes that
  // number.
  EXPECT_EQ(r.out,
            "Plan: greet\n"
            "  Says hello\n"
            "\n"
            "Step: hello\n"
            "  Description: Say it\n"
            "  Command: echo hi world\n"
            "\n"
            "Step: save\n"
            "  Command: action: file.write\n"
            "  Info: Would write 14 bytes to out/hello.txt\n"
            "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(std::filesystem::exists(work_ / "out"));
}

TEST_F(ConsoleReports, ExplainWithoutDescriptionOrCommand) {
  // cmd has neither a default nor a required mark, so an empty value is accepted and the command
  // resolves to "". The report then drops the Command line, as it drops the description that the
  // plan lacks.
  Write("empty.yaml",
        "name: empty\ninputs:\n  cmd: {}\nsteps:\n  - id: nothing\n"
        "    run: ${{inputs.cmd}}\n");
  Ran r = Run({"explain", "empty.yaml", "--input", "cmd="});
  EXPECT_EQ(r.out, "Plan: empty\n\nStep: nothing\n\n");
  EXPECT_EQ(r.status, 0);
}

using PlanInputs = BinaryTest;

TEST_F(PlanInputs, CommandLineValuesAndDeclaredDefaults) {
  Write("greet.yaml", kGreet);

  struct Case {
    std::vector<std::string> inputs;
    std::string command;
  };

  // Text splits at its first "=", so "greeting=x=y" gives "x=y". A comma does not separate inputs,
  // and of two values for one key the later wins.
  const Case cases[] = {
      {{"greeting=hi"}, "echo hi world"},
      {{"greeting=hi", "who=you"}, "echo hi you"},
      {{"greeting=a", "greeting=b"}, "echo b world"},
      {{"greeting=x=y"}, "echo x=y world"},
      {{"greeting=a,who=b"}, "echo a,who=b world"},
      // An empty value still counts as given and keeps the default out.
      {{"greeting=hi", "who="}, "echo hi "},
      {{"greeting="}, "echo  world"},
      // A text without "=" is ignored, so the default applies.
      {{"greeting=hi", "who"}, "echo hi world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.inputs));
    std::vector<std::string> args = {"explain", "greet.yaml"};
    for (const std::string& i : c.inputs) {
      args.push_back("--input");
      args.push_back(i);
    }
    Ran r = Run(args);
    // The newline after the command is part of the match, so the trailing space in "echo hi "
    // counts.
    EXPECT_NE(r.out.find("\n  Command: " + c.command + "\n"), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(PlanInputs, AMissingRequiredInputStopsThePlanCommandsButNotValidate) {
  Write("greet.yaml", kGreet);
  const std::string error =
      "[VALIDATION_ERROR] missing required input \"greeting\"";
  for (std::string cmd : {"run", "dry-run", "explain"}) {
    // None of these supplies greeting: "=5" has an empty key, and "greeting" has no "=". The
    // --json case shows that this error stays plain text on standard error.
    for (std::vector<std::string> extra : {std::vector<std::string>{},
                                           {"--input", "=5"},
                                           {"--input", "greeting"},
                                           {"--json"}}) {
      std::vector<std::string> args = {cmd, "greet.yaml"};
      args.insert(args.end(), extra.begin(), extra.end());
      SCOPED_TRACE(::testing::PrintToString(args));
      Ran r = Run(args);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, ErrorBlock(error, PlanUsage(cmd)));
      EXPECT_EQ(r.status, 1);
    }
  }
  // Inputs are checked before a run record is created, so even run leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(work_ / ".farrowquill"));
  // validate takes no inputs, so a required one without a value is no error to it.
  Ran r = Run({"validate", "greet.yaml"});
  EXPECT_EQ(r.out, "Plan is valid.\n");
  EXPECT_EQ(r.status, 0);
}

using PlanLoadErrors = BinaryTest;

TEST_F(PlanLoadErrors, LoadingAndValidationErrorsEndWithTheErrorBlock) {
  Write("nosteps.yaml", "name: x\n");
  Write("unknown.yaml", "name: x\nsteps:\n  - id: s\n    action: shell\n");

  struct Case {
    std::string cmd;
    std::string file;
    std::string error;
  };

  // nope.yaml is deliberately never written. The loop below repeats each case with --json in front
  // and expects the same text.
  const Case cases[] = {
      {"run", "nope.yaml",
       "reading plan file: open nope.yaml: no such file or directory"},
      {"validate", "nope.yaml",
       "reading plan file: open nope.yaml: no such file or directory"},
      {"explain", "nosteps.yaml", "plan has no steps"},
      {"dry-run", "unknown.yaml",
       "[TOOL_NOT_FOUND] step \"s\": unknown action \"shell\""},
  };
  for (const Case& c : cases) {
    for (bool json : {false, true}) {
      std::vector<std::string> args = {c.cmd, c.file};
      if (json) {
        args.insert(args.begin(), "--json");
      }
      SCOPED_TRACE(::testing::PrintToString(args));
      Ran r = Run(args);
      EXPECT_EQ(r.out, "");
      std::string usage =
          c.cmd == "validate" ? kValidateUsage : PlanUsage(c.cmd);
      EXPECT_EQ(r.err, ErrorBlock(c.error, usage));
      EXPECT_EQ(r.status, 1);
    }
  }
}

using ValidateCommand = BinaryTest;

TEST_F(ValidateCommand, ReportsValidAndInvalidPlans) {
  Write("good.yaml", "name: g\nsteps:\n  - id: a\n    run: echo a\n");
  Write("dup.yaml",
        "name: d\nsteps:\n  - id: a\n    run: echo a\n  - id: a\n"
        "    run: echo <&>\n");

  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };

  // An invalid plan gives status 1 in both forms, but the message moves: plain text goes to
  // standard error without the usage block, JSON goes to standard output and leaves standard error
  // empty.
  const Case cases[] = {
      {{"validate", "good.yaml"}, "Plan is valid.\n", "", 0},
      {{"--json", "validate", "good.yaml"}, "{\"valid\":true}\n", "", 0},
      {{"validate", "dup.yaml"},
       "",
       "Validation failed: [VALIDATION_ERROR] duplicate step id \"a\"\n",
       1},
      {{"validate", "dup.yaml", "--json"},
       "{\"error\":\"[VALIDATION_ERROR] duplicate step id \\\"a\\\"\","
       "\"valid\":false}\n",
       "",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = Run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

using TypoWarnings = BinaryTest;

// The output of a command with what differs between two runs masked.
std::string Comparable(const std::string& out) {
  // The pattern expects compact JSON, with no space after the colon. [^"]* stops at the closing
  // quote, so the durations of several steps are masked one by one.
  static const std::regex duration("\"duration\":\"[^\"]*\"");
  return std::regex_replace(MaskRunID(out), duration, "\"duration\":\"\"");
}

// A misspelt field is still ignored, so the plan commands say what they said
// without it; only a warning line on standard error is added.
TEST_F(TypoWarnings, PlanCommandsWarnOnStandardErrorAndChangeNothingElse) {
  const std::string plan = "name: p\nsteps:\n  - id: s\n    run: echo hi\n";
  Write("clean.yaml", plan + "    x-owner: ops\n");
  Write("typo.yaml", plan + "    destructve: true\n    x-owner: ops\n");
  const std::string warning =
      "warning: line 5: unknown key \"destructve\" (did you mean "
      "\"destructive\"?)\n";

  const std::vector<std::vector<std::string>> commands = {
      {"validate"},
      {"explain"},
      {"dry-run"},
      {"run"},
      {"--json", "validate"},
      {"--json", "explain"},
      {"--json", "dry-run"},
      {"--json", "run"}};
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(::testing::PrintToString(command));
    std::vector<std::string> args = command;
    args.push_back("clean.yaml");
    Ran clean = Run(args);
    // Swapping the last argument keeps the two command lines equal but for the file name, and both
    // plans are named p, so the name cannot cause a difference.
    args.back() = "typo.yaml";
    Ran typo = Run(args);
    EXPECT_EQ(clean.err, "");
    EXPECT_EQ(typo.err, warning);
    EXPECT_EQ(Comparable(typo.out), Comparable(clean.out));
    EXPECT_EQ(typo.status, clean.status);
    EXPECT_EQ(typo.status, 0);
  }
}

TEST_F(TypoWarnings, ComeBeforeTheErrorThatTheTypoCaused) {
  Write("p.yaml", "nmae: p\nsteps:\n  - id: s\n    run: echo hi\n");
  Ran r = Run({"validate", "p.yaml"});
  EXPECT_EQ(r.out, "");
  // rfind with position 0 can match at the very start alone, so this is a prefix test; the usage
  // block that follows is left unchecked.
  EXPECT_EQ(r.err.rfind("warning: line 1: unknown key \"nmae\" (did you mean "
                        "\"name\"?)\nError: plan has no name\n",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST_F(TypoWarnings, TheToolServerAddsNothing) {
  Write("typo.yaml",
        "name: p\nsteps:\n  - id: s\n    run: echo hi\n    Destructive: "
        "true\n");
  // The server reads one request from standard input and then meets its end, after which it must
  // exit with 0. The relative file name resolves in the work directory, where the plan was
  // written.
  Ran r = Run({"mcp"},
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\","
              "\"params\":{\"name\":\"plan.validate\",\"arguments\":{"
              "\"file\":\"typo.yaml\"}}}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("valid"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace fq::e2e
