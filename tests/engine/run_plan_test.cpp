// RunPlan: declared defaults, validation before anything runs, and the
// options both callers pass.
#include <filesystem>

#include "engine/engine.h"
#include "engine_fixture.h"

namespace fq::engine {
namespace {

namespace fs = std::filesystem;

// One input "x" and one step that shows it unquoted.
plan::Plan echoPlan(plan::Input x, bool destructive = false) {
  plan::Plan p;
  p.name = "echo";
  // The input name "x" and the step id "say" appear word for word in the expected error texts of
  // the tests below, so a change to either has to be made there too.
  p.inputs = {{"x", std::move(x)}};
  p.steps = {plan::Step{
      .id = "say", .run = "echo [${{inputs.x}}]", .destructive = destructive}};
  return p;
}

TEST_F(EngineTest, RunPlanFillsDefaultsThenValidates) {
  struct Case {
    plan::Input x;
    StringMap given;
    bool hostile;
    std::string want;  // the explained command, or the error
  };

  const std::string refused =
      "[VALIDATION_ERROR] input \"x\" holds a NUL byte, which the command of "
      "step \"say\" cannot take; the plan can read the value as "
      "\"$FQ_INPUT_x\" instead";
  // With hostile_values set, "a;b" is not pasted into the command. The step refers to the variable
  // inside double quotes, so the shell does not read the semicolon as the end of a command.
  const std::string expanded = "echo [\"${FQ_INPUT_x}\"]";
  // An input given as "" counts as given and yields "echo []", not the default. A required input
  // with a default is never missing. A default of "a;b" is treated like a given "a;b", and the
  // last case shows the same value inserted as it is once hostile_values is false. The explicit
  // length 3 keeps the bytes after the NUL, where a plain literal would stop.
  const Case cases[] = {
      {{.default_value = "d"}, {}, false, "echo [d]"},
      {{.default_value = "d"}, {{"x", ""}}, false, "echo []"},
      {{.required = true, .default_value = "d"}, {}, false, "echo [d]"},
      {{.required = true},
       {},
       false,
       "[VALIDATION_ERROR] missing required input \"x\""},
      {{.default_value = "a;b"}, {}, true, expanded},
      {{.default_value = "d"}, {{"x", "a;b"}}, true, expanded},
      {{.default_value = "d"}, {{"x", std::string("a\0b", 3)}}, true, refused},
      {{.default_value = "d"}, {{"x", "a;b"}}, false, "echo [a;b]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Expected<Result> r = RunPlan(echoPlan(c.x), c.given,
                                 {.mode = Mode::kExplain,
                                  .work_dir = dir_,
                                  .approve = false,
                                  .hostile_values = c.hostile});
    // A case that should fail but succeeds is still caught, because its command is then compared
    // with the error text.
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), c.want);
      continue;
    }
    ASSERT_EQ(r->steps.size(), 1u);
    EXPECT_EQ(r->steps[0].command, c.want);
  }
}

TEST_F(EngineTest, RunPlanRunsInTheGivenDirectoryWithTheGivenApproval) {
  const plan::Plan p = echoPlan({.default_value = "d"}, true);
  // The step is destructive, so approval alone decides between "success" and "blocked". A blocked
  // step is not an error of RunPlan: r.ok() holds both times.
  for (bool approve : {false, true}) {
    SCOPED_TRACE(approve);
    Expected<Result> r = RunPlan(p, {},
                                 {.mode = Mode::kRun,
                                  .work_dir = dir_,
                                  .approve = approve,
                                  .hostile_values = false});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->steps[0].status, approve ? "success" : "blocked");
    EXPECT_EQ(r->artifacts, std::vector<std::string>{
                                dir_ + "/.farrowquill/runs/" + r->run_id});
  }
}

TEST_F(EngineTest, RunPlanLeavesNoRecordForAnInvalidPlan) {
  // Run mode with approval given leaves the missing input as the reason to stop. The run directory
  // must not have been created by then, and the error must still carry its RunError.
  Expected<Result> r = RunPlan(echoPlan({.required = true}), {},
                               {.mode = Mode::kRun,
                                .work_dir = dir_,
                                .approve = true,
                                .hostile_values = false});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().run_error(), nullptr);
  EXPECT_FALSE(fs::exists(dir_ + "/.farrowquill"));
}

}  // namespace
}  // namespace fq::engine
