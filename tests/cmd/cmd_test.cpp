// parseInputs and the console reports of run, dry-run and explain.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/helpers.h"

namespace fq::cmd {
namespace {

// The tests build small inputs by hand and compare the whole returned map or text, so a change in
// spacing, quoting or a blank line fails them. For the reports, the fixture holds one plan_ and
// one result_: a test adds steps in the order they should print, may record a failure with Fail,
// and then passes both to a report function. No plan is executed.
TEST(ParseInputs, SplitsAtTheFirstEqualsSign) {
  struct Case {
    std::vector<std::string> args;
    StringMap inputs;
  };

  // Commas and spaces have no special meaning, keys keep their case, and an empty key or value is
  // kept: "a=1,b=2" is one entry whose value is "1,b=2".
  const Case cases[] = {
      {{"env=prod"}, {{"env", "prod"}}},
      {{"a=x=y"}, {{"a", "x=y"}}},
      {{"a="}, {{"a", ""}}},
      {{"=5"}, {{"", "5"}}},
      {{"a=1,b=2"}, {{"a", "1,b=2"}}},
      {{" a = b "}, {{" a ", " b "}}},
      {{"Env=1", "env=2"}, {{"Env", "1"}, {"env", "2"}}},
      // A later value replaces an earlier one; a text without "=" is dropped.
      {{"a=1", "a=2"}, {{"a", "2"}}},
      {{"a", "b=1"}, {{"b", "1"}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // Names the arguments of the failing case, since a mismatch does not stop the loop.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(parseInputs(c.args), c.inputs);
  }
}

// A plan and a result as the engine would hand them to a report.
class Report : public ::testing::Test {
 protected:
  Report() {
    plan_.name = "deploy";
    result_.run_id = "0b7a2a9e-4c1e-4b7e-9a53-2f4b8f1d6c10";
  }

  // Use the returned reference before the next AddStep: growing the container may move its
  // elements. It lets a test set just the fields its report should show.
  engine::StepResult& AddStep(std::string id, std::string status) {
    engine::StepResult s;
    s.id = std::move(id);
    s.status = std::move(status);
    result_.steps.push_back(s);
    // Refers to the stored copy; s itself ends with this call.
    return result_.steps.back();
  }

  // Changes only the result: the step's own status must be given to AddStep separately, and
  // nothing checks that the two agree.
  void Fail(std::string step, std::string type, std::string message,
            std::string hint) {
    result_.success = false;
    // Copied here because step is moved from below, into the error's step_id; moving it at this
    // point would leave that field without the ID.
    result_.failed_step_id = step;
    errors::RunError e;
    e.type = std::move(type);
    e.message = std::move(message);
    e.step_id = std::move(step);
    e.hint = std::move(hint);
    result_.errors.push_back(e);
  }

  plan::Plan plan_;
  engine::Result result_;
};

// The step has output set to show that a successful run's report leaves it out, along with the
// step itself.
TEST_F(Report, RunSuccessIsTwoLines) {
  AddStep("build", "success").stdout_ref = "not shown\n";
  EXPECT_EQ(runReport(plan_, result_),
            "Plan \"deploy\" completed successfully.\n"
            "Run ID: 0b7a2a9e-4c1e-4b7e-9a53-2f4b8f1d6c10\n");
}

// Only the first line of a hint gets the "  Hint: " prefix; its later lines are printed as they
// stand, with no added indent. The skipped step "ship" is not mentioned.
TEST_F(Report, RunFailureListsErrorsAndHints) {
  AddStep("build", "success");
  AddStep("test", "failed");
  AddStep("ship", "skipped");
  Fail("test", errors::kStepFailed, "step \"test\" failed with exit code 2",
       "Check line one\nline two\n for details");
  EXPECT_EQ(runReport(plan_, result_),
            "Plan \"deploy\" failed at step \"test\".\n"
            "  Error: step \"test\" failed with exit code 2\n"
            "  Hint: Check line one\n"
            "line two\n"
            " for details\n"
            "Run ID: 0b7a2a9e-4c1e-4b7e-9a53-2f4b8f1d6c10\n");
}

// The plan's name is escaped inside its quotes, so a quote becomes \" and one backslash becomes
// two. The error's message is printed raw, with its quotes unescaped.
TEST_F(Report, RunBlockedShowsTheApprovalHintAndQuotesTheName) {
  plan_.name = "say \"hi\"\\now";
  AddStep("wipe", "blocked");
  Fail("wipe", errors::kSideEffectBlocked,
       "step \"wipe\" is destructive and --approve was not set",
       "Re-run with --approve to allow destructive steps");
  EXPECT_EQ(runReport(plan_, result_),
            "Plan \"say \\\"hi\\\"\\\\now\" failed at step \"wipe\".\n"
            "  Error: step \"wipe\" is destructive and --approve was not set\n"
            "  Hint: Re-run with --approve to allow destructive steps\n"
            "Run ID: 0b7a2a9e-4c1e-4b7e-9a53-2f4b8f1d6c10\n");
}

TEST_F(Report, RunErrorWithoutHintHasNoHintLine) {
  AddStep("get", "failed");
  Fail("get", errors::kStepFailed, "step \"get\" failed with exit code 0", "");
  EXPECT_EQ(runReport(plan_, result_),
            "Plan \"deploy\" failed at step \"get\".\n"
            "  Error: step \"get\" failed with exit code 0\n"
            "Run ID: 0b7a2a9e-4c1e-4b7e-9a53-2f4b8f1d6c10\n");
}

// The name is not quoted or escaped here, unlike in runReport. "build" has both a command and an
// info text yet gets one line, "wipe" has only a command and gets "Would run: " before it, and
// "act" has neither and gets its heading alone.
TEST_F(Report, DryRunShowsInfoOrCommandPerStep) {
  plan_.name = "say \"hi\"";
  engine::StepResult& shell = AddStep("build", "dry-run");
  shell.command = "make";
  shell.dry_run_info = "Would run: make";
  AddStep("write", "dry-run").dry_run_info = "Would write 2 bytes to x.txt";
  AddStep("wipe", "blocked").command = "rm -rf out";
  AddStep("act", "blocked");
  AddStep("last", "skipped");
  EXPECT_EQ(dryRunReport(plan_, result_),
            "Dry-run: say \"hi\"\n"
            "\n"
            "Step: build [dry-run]\n"
            "  Would run: make\n"
            "\n"
            "Step: write [dry-run]\n"
            "  Would write 2 bytes to x.txt\n"
            "\n"
            "Step: wipe [blocked]\n"
            "  Would run: rm -rf out\n"
            "\n"
            "Step: act [blocked]\n"
            "\n"
            "Step: last [skipped]\n"
            "\n");
}

// Command and info are both printed here, under separate labels, and the heading carries no
// status. A step with none of the three texts keeps its heading and the blank line after it.
TEST_F(Report, ExplainShowsDescriptionCommandAndInfo) {
  plan_.description = "Ships it";
  engine::StepResult& a = AddStep("save", "explain");
  a.description = "Save the file";
  a.command = "action: file.write";
  a.dry_run_info = "Would write 2 bytes to x.txt";
  AddStep("empty", "explain");
  EXPECT_EQ(explainReport(plan_, result_),
            "Plan: deploy\n"
            "  Ships it\n"
            "\n"
            "Step: save\n"
            "  Description: Save the file\n"
            "  Command: action: file.write\n"
            "  Info: Would write 2 bytes to x.txt\n"
            "\n"
            "Step: empty\n"
            "\n");
}

// The blank line after the heading does not depend on the description; only the indented line goes
// away.
TEST_F(Report, ExplainWithoutDescriptionHasTheEmptyLineAtOnce) {
  AddStep("a", "explain").command = "echo a";
  EXPECT_EQ(explainReport(plan_, result_),
            "Plan: deploy\n"
            "\n"
            "Step: a\n"
            "  Command: echo a\n"
            "\n");
}

}  // namespace
}  // namespace fq::cmd
