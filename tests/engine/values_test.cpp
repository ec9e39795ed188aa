// The FQ_ variables every shell step gets: their names, their order, the
// values left out, and a command that names a variable left out.
#include <string>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace fq::engine {
namespace {

class StepEnvTest : public EngineTest {
 protected:
  // Runs the steps of a plan declaring the given inputs; the result of the
  // last step.
  StepResult runLast(std::vector<plan::Step> steps,
                     const std::vector<std::string>& declared,
                     StringMap inputs) {
    plan::Plan p;
    p.name = "env";
    for (const std::string& name : declared) {
      p.inputs[name] = plan::Input{};
    }
    p.steps = std::move(steps);
    // A run directory must be new: each run of a test gets its own id.
    ctx_ = std::make_unique<RunContext>("run-" + std::to_string(++runs_), dir_,
                                        std::move(inputs), false);
    Expected<Result> r = Execute(p, *ctx_, Mode::kRun);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->steps.back() : StepResult{};
  }

  int runs_ = 0;

  static plan::Step shell(std::string id, std::string run) {
    plan::Step s;
    s.id = std::move(id);
    s.run = std::move(run);
    return s;
  }
};

TEST_F(StepEnvTest, AddsDeclaredInputsAndEarlierOutputs) {
  plan::Step first = shell("build-1", "printf 'v9'");
  first.outputs = StringMap{{"ver.sion", "stdout"}};
  StepResult r = runLast(
      {first,
       shell("show", "env | grep -E '^FQ_(INPUT|STEP)_' | LC_ALL=C sort")},
      {"count", "a-b", "empty", "unset"},
      {{"count", "1; id"}, {"a-b", "x y"}, {"empty", ""}, {"extra", "no"}});
  EXPECT_EQ(r.stdout_ref,
            "FQ_INPUT_a_b=x y\n"
            "FQ_INPUT_count=1; id\n"
            "FQ_INPUT_empty=\n"
            "FQ_STEP_build_1_ver_sion=v9\n");
}

TEST_F(StepEnvTest, ALaterValueReplacesAnEarlierOneOfTheSameName) {
  plan::Step first = shell("s", "printf first");
  first.outputs = StringMap{{"o", "stdout"}};
  plan::Step second = shell("s_", "printf second");
  // FQ_STEP_s__o from both "s"+"_o" and "s_"+"o".
  second.outputs = StringMap{{"o", "stdout"}};
  StepResult r = runLast({first, second, shell("show", "echo $FQ_STEP_s__o")},
                         {"a.b", "a_b"}, {{"a.b", "dot"}, {"a_b", "under"}});
  EXPECT_EQ(r.stdout_ref, "second\n");
}

TEST_F(StepEnvTest, LeavesOutWhatTheKernelWouldRefuse) {
  // "FQ_INPUT_big=" is 13 bytes; with the final NUL a string may hold
  // 128 KiB in all.
  const std::string fits(128 * 1024 - 14, 'x');
  const std::string too_long(128 * 1024 - 13, 'x');
  StepResult r = runLast(
      {shell("show",
             "echo ${#FQ_INPUT_big} ${FQ_INPUT_huge-unset} "
             "${FQ_INPUT_nul-unset}")},
      {"big", "huge", "nul"},
      {{"big", fits}, {"huge", too_long}, {"nul", std::string("a\0b", 3)}});
  EXPECT_EQ(r.status, "failed") << show(r);
  EXPECT_EQ(r.stderr_ref,
            "variable FQ_INPUT_huge was left out of the environment: it is "
            "longer than 128 KiB");

  r = runLast(
      {shell("show",
             "echo ${#FQ_INPUT_big}; env | grep -cE '^FQ_(INPUT|STEP)_'")},
      {"big", "huge", "nul"},
      {{"big", fits}, {"huge", too_long}, {"nul", std::string("a\0b", 3)}});
  EXPECT_EQ(r.status, "success") << show(r);
  EXPECT_EQ(r.stdout_ref, std::to_string(fits.size()) + "\n1\n");
}

TEST_F(StepEnvTest, StopsAddingPastOneMebibyteInAll) {
  // Nine values of 120,000 bytes: the ninth would pass 1 MiB.
  std::vector<std::string> declared;
  StringMap inputs;
  for (char c = '1'; c <= '9'; ++c) {
    declared.push_back(std::string("v") + c);
    inputs[declared.back()] = std::string(120000, c);
  }
  StepResult r =
      runLast({shell("show", "env | grep -c '^FQ_INPUT_'")}, declared, inputs);
  EXPECT_EQ(r.stdout_ref, "8\n");
  r = runLast({shell("show", "echo \"$FQ_INPUT_v9\"")}, declared, inputs);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.stderr_ref,
            "variable FQ_INPUT_v9 was left out of the environment: the added "
            "variables would pass 1 MiB");
}

TEST_F(StepEnvTest, NamesLeftOutCountOnlyAsWholeWords) {
  StepResult r = runLast({shell("show", "echo ${FQ_INPUT_n_x-none}")}, {"n"},
                         {{"n", std::string("a\0b", 3)}});
  EXPECT_EQ(r.status, "success") << show(r);
  EXPECT_EQ(r.stdout_ref, "none\n");
}

TEST_F(StepEnvTest, ACommandHoldingNulFailsInsteadOfBeingCut) {
  StepResult r = runLast({shell("cut", "touch made${{inputs.v}}")}, {"v"},
                         {{"v", std::string("\0; touch cut", 12)}});
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_ref, "the command holds a NUL byte");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/made"));
}

// The command line's user runs the plan as written: nothing is refused.
TEST_F(StepEnvTest, TrustedRunsInsertValuesUnchanged) {
  StepResult r = runLast({shell("say", "echo ${{inputs.v}}")}, {"v"},
                         {{"v", "a; echo b"}});
  EXPECT_EQ(r.stdout_ref, "a\nb\n");
}

}  // namespace
}  // namespace fq::engine
