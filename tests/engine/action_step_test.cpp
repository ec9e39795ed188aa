// Action steps: registry look-up, parameter resolution and anchoring, the
// three modes and the outputs they publish.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "engine/engine.h"
#include "engine_fixture.h"

namespace fq::engine {
namespace {

namespace fs = std::filesystem;

class ActionStepTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Actions run inside this process, so they see these variables. The spaces around the value
    // reveal any trimming, and clearing the other name makes its look-up fail even if the caller's
    // environment had set it.
    setenv("FQ_ENGINE_TEST_PADDED", "  spaced  ", 1);
    unsetenv("FQ_ENGINE_TEST_UNSET");
  }

  void TearDown() override {
    unsetenv("FQ_ENGINE_TEST_PADDED");
    EngineTest::TearDown();
  }
};

plan::Step envGet(std::string id, std::string name) {
  return plan::Step{.id = std::move(id),
                    .action = "env.get",
                    .params = {{"name", std::move(name)}},
                    .outputs = StringMap{{"v", "value"}, {"gone", "nothing"}}};
}

TEST_F(ActionStepTest, DescribesTheActionInExplainAndDryRun) {
  struct Case {
    Mode mode;
    bool destructive;
    StepResult want;
  };

  const std::string info = "Would read environment variable \"HOME\"";
  // Explain describes a destructive step like any other. Dry-run and run block it, as execute is
  // called with approve false, and a blocked result carries no info.
  const Case cases[] = {
      {Mode::kExplain,
       false,
       {.id = "e",
        .status = "explain",
        .command = "action: env.get",
        .dry_run_info = info}},
      {Mode::kExplain,
       true,
       {.id = "e",
        .status = "explain",
        .command = "action: env.get",
        .dry_run_info = info}},
      {Mode::kDryRun,
       false,
       {.id = "e", .status = "dry-run", .dry_run_info = info}},
      {Mode::kDryRun, true, {.id = "e", .status = "blocked"}},
      {Mode::kRun, true, {.id = "e", .status = "blocked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.want));
    plan::Step s = envGet("e", "${{inputs.var}}");
    s.destructive = c.destructive;
    Expected<Result> r = execute({s}, c.mode, false, {{"var", "HOME"}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(show(r->steps[0]), show(c.want));
    // Steps that did not run, blocked ones included, publish placeholders made of the step id and
    // the source name, so templates in later steps can still resolve. Even the source that env.get
    // lacks gets one.
    EXPECT_EQ(ctx_->tmpl_ctx.step_outputs.at("e"),
              (StringMap{{"v", "<e.value>"}, {"gone", "<e.nothing>"}}));
  }
}

TEST_F(ActionStepTest, PublishesActionOutputsUntrimmed) {
  Expected<Result> r =
      execute({envGet("e", "FQ_ENGINE_TEST_PADDED"),
               plan::Step{.id = "show",
                          .run = "printf '[%s]' '${{steps.e.outputs.v}}'"}},
              Mode::kRun);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(show(untimed(r->steps[0])), show({.id = "e", .status = "success"}));
  // After a real run "gone" is left out of the map instead of being set to an empty text.
  EXPECT_EQ(ctx_->tmpl_ctx.step_outputs.at("e"),
            (StringMap{{"v", "  spaced  "}}));
  EXPECT_EQ(r->steps[1].stdout_ref, "[  spaced  ]");
  // An action has no output streams to record, so its step leaves no files in the run directory.
  EXPECT_FALSE(fs::exists(runDir() + "/steps/e.stdout"));
  EXPECT_FALSE(fs::exists(runDir() + "/steps/e.stderr"));
}

TEST_F(ActionStepTest, AFailedActionCarriesItsMessage) {
  const std::string msg =
      "env.get: environment variable \"FQ_ENGINE_TEST_UNSET\" not set";
  Expected<Result> r = execute({envGet("e", "FQ_ENGINE_TEST_UNSET"),
                                plan::Step{.id = "next", .run = "true"}},
                               Mode::kRun);
  // A failed step is part of an ordinary Result; the call itself still succeeds.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(show(untimed(r->steps[0])),
            show({.id = "e", .status = "failed", .stderr_ref = msg}));
  EXPECT_EQ(r->steps[1].status, "skipped");
  ASSERT_EQ(r->errors.size(), 1u);
  // An action has no exit code, so the message shows the default 0, while the JSON form leaves the
  // field out.
  EXPECT_EQ(r->errors[0].message, "step \"e\" failed with exit code 0");
  EXPECT_EQ(r->errors[0].hint, "Check " + msg + " for details");
  EXPECT_EQ(ctx_->tmpl_ctx.step_outputs.count("e"), 0u);
  EXPECT_EQ(ResultJSON(*r, false).find("exit_code"), std::string::npos);
}

TEST_F(ActionStepTest, AnUnknownActionStopsEveryMode) {
  for (Mode mode : {Mode::kExplain, Mode::kDryRun, Mode::kRun}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // "Env.get" differs from the registered name in case alone, so look-up is case-sensitive. The
    // parameter could not be resolved either, and getting TOOL_NOT_FOUND shows that look-up comes
    // first.
    Expected<Result> r =
        execute({plan::Step{.id = "x",
                            .action = "Env.get",
                            .params = {{"name", "${{inputs.missing}}"}}}},
                mode);
    ASSERT_FALSE(r.ok());
    const errors::RunError* e = r.error().run_error();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, "TOOL_NOT_FOUND");
    EXPECT_EQ(e->step_id, "x");
    EXPECT_EQ(e->message, "unknown action \"Env.get\"");
    EXPECT_EQ(e->code, "");
    EXPECT_EQ(e->hint, "");
    EXPECT_EQ(r.error().message(),
              "[TOOL_NOT_FOUND] step x: unknown action \"Env.get\"");
  }
}

TEST_F(ActionStepTest, AnUnresolvableParameterStopsTheRun) {
  Expected<Result> r =
      execute({envGet("e", "${{inputs.missing}}")}, Mode::kExplain);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "resolving param \"name\" for step \"e\": unresolved input "
            "\"missing\"");
  // A template failure is a plain error without a RunError behind it, unlike the unknown action
  // above.
  EXPECT_EQ(r.error().run_error(), nullptr);
}

TEST_F(ActionStepTest, AnchorsFileParametersInTheWorkDirectory) {
  struct Case {
    std::string action, work_dir;
    StringMap params;
    std::string info;
  };

  // A relative file parameter is joined to the work directory and normalised: "a/../b.json" under
  // /home/u becomes /home/u/b.json. An absolute one stays as written, even "/abs/./x", and an
  // empty one becomes the directory itself. For the json actions "file" is anchored, but "path"
  // points into the document and must stay untouched. A missing content counts as 0 bytes.
  const Case cases[] = {
      {"file.write",
       ".",
       {{"path", "./data/x.txt"}, {"content", "hello"}},
       "Would write 5 bytes to data/x.txt"},
      {"file.write",
       ".",
       {{"path", "../x"}, {"content", ""}},
       "Would write 0 bytes to ../x"},
      {"file.write",
       "/home/u",
       {{"path", "a/../b.json"}},
       "Would write 0 bytes to /home/u/b.json"},
      {"file.write",
       "/home/u",
       {{"path", "/abs/./x"}},
       "Would write 0 bytes to /abs/./x"},
      {"file.write",
       "/home/u/",
       {{"path", ""}},
       "Would write 0 bytes to /home/u"},
      {"file.append",
       "/w",
       {{"path", "${{inputs.name}}"}},
       "Would append 0 bytes to /w/notes.txt"},
      {"json.get",
       "/w",
       {{"file", "d.json"}, {"path", "a/../b"}},
       "Would read a/../b from /w/d.json"},
      {"json.set",
       "/w",
       {{"file", "./d.json"}, {"path", "./k"}, {"value", "v"}},
       "Would set ./k = \"v\" in /w/d.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    // Explain mode writes nothing, so directories such as /home/u need not exist.
    Expected<Result> r =
        execute({plan::Step{.id = "s", .action = c.action, .params = c.params}},
                Mode::kExplain, false, {{"name", "notes.txt"}}, c.work_dir);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->steps[0].dry_run_info, c.info);
  }
}

TEST_F(ActionStepTest, FileActionsWriteUnderTheWorkDirectory) {
  std::ofstream(dir_ + "/doc.json") << R"({"a": {"b": " padded "}})";
  // The write step publishes its anchored path, which lets the last step cat the file from any
  // directory. The file has no final newline, so "|" follows "f.txt" directly, and the spaces
  // inside the bars come from the JSON value.
  Expected<Result> r =
      execute({plan::Step{.id = "w",
                          .action = "file.write",
                          .params = {{"path", "out/${{inputs.name}}"},
                                     {"content", "hi ${{inputs.name}}"}},
                          .outputs = StringMap{{"written", "path"}}},
               plan::Step{.id = "g",
                          .action = "json.get",
                          .params = {{"file", "doc.json"}, {"path", "a.b"}},
                          .outputs = StringMap{{"value", "value"}}},
               plan::Step{.id = "check",
                          .run = "cat '${{steps.w.outputs.written}}'; "
                                 "printf '|%s|' '${{steps.g.outputs.value}}'"}},
              Mode::kRun, false, {{"name", "f.txt"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->success) << r->steps[0].stderr_ref << r->steps[1].stderr_ref;
  EXPECT_EQ(readFile(dir_ + "/out/f.txt"), "hi f.txt");
  EXPECT_EQ(ctx_->tmpl_ctx.step_outputs.at("w").at("written"),
            dir_ + "/out/f.txt");
  EXPECT_EQ(r->steps[2].stdout_ref, "hi f.txt| padded |");
}

TEST_F(ActionStepTest, AMissingOutputSourceLeavesTheOutputUnset) {
  // The first step succeeds, and the gap shows when the next command is resolved. That ends the
  // whole call with an error, not with a failed step. The run mode matters: in explain mode "gone"
  // would have a placeholder.
  Expected<Result> r = execute(
      {envGet("e", "FQ_ENGINE_TEST_PADDED"),
       plan::Step{.id = "use", .run = "echo ${{steps.e.outputs.gone}}"}},
      Mode::kRun);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "resolving template for step \"use\": unresolved output \"gone\" "
            "on step \"e\"");
}

}  // namespace
}  // namespace fq::engine
