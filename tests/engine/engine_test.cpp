// Execute with shell steps: the three modes, blocking, skipping, outputs,
// placeholders, the run record and the run context.
#include "engine/engine.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "engine_fixture.h"

namespace fq::engine {
namespace {

namespace fs = std::filesystem;

// Runs small shell plans through Execute and compares three things: the returned Result, the
// template context left in ctx_, and the files under the work directory. Most tests call the
// fixture's execute(), whose record goes to runDir(), and several walk a table of cases, so ctx_
// then reflects the latest case only. TwoRunsMakeTwoRecords and ConcurrentRunsKeepTheirOwnState
// build their own contexts with NewRunContext, because they need a distinct run id for each run.
// The plan below gives one step that succeeds, one that fails and one that must not be reached; a
// file named "ran" would betray the third.
std::vector<plan::Step> threeSteps() {
  return {
      plan::Step{.id = "one",
                 .description = "First",
                 .run = "echo hello",
                 .outputs = StringMap{{"greeting", "stdout"}}},
      plan::Step{.id = "two", .run = "echo bad >&2; exit 2"},
      plan::Step{.id = "three", .description = "Never", .run = "touch ran"},
  };
}

// A failing step is an outcome, not an Error: Execute still returns a Result, and the failure is
// told through success, failed_step_id and errors.
TEST_F(EngineTest, RunStopsAtTheFailedStepAndSkipsTheRest) {
  Expected<Result> r = execute(threeSteps(), Mode::kRun);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->run_id, "run-1");
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->failed_step_id, "two");
  ASSERT_EQ(r->steps.size(), 3u);
  // The duration differs from run to run, so untimed() is applied before executed steps are
  // compared.
  EXPECT_EQ(show(untimed(r->steps[0])), show({.id = "one",
                                              .status = "success",
                                              .stdout_ref = "hello\n",
                                              .description = "First",
                                              .command = "echo hello"}));
  EXPECT_EQ(show(untimed(r->steps[1])),
            show({.id = "two",
                  .status = "failed",
                  .exit_code = 2,
                  .stderr_ref = "bad\n",
                  .command = "echo bad >&2; exit 2"}));
  // The skipped step keeps only its id and status. Its command and its description "Never" are not
  // carried over, and it needs no untimed() because it was never timed.
  EXPECT_EQ(show(r->steps[2]), show({.id = "three", .status = "skipped"}));
  EXPECT_FALSE(fs::exists(dir_ + "/ran"));

  ASSERT_EQ(r->errors.size(), 1u);
  const errors::RunError& e = r->errors[0];
  EXPECT_EQ(e.type, "STEP_FAILED");
  EXPECT_EQ(e.code, "");
  EXPECT_EQ(e.message, "step \"two\" failed with exit code 2");
  EXPECT_EQ(e.step_id, "two");
  EXPECT_FALSE(e.retryable);
  // The hint embeds standard error as captured, so the newline after "bad" stays in the middle of
  // the sentence.
  EXPECT_EQ(e.hint, "Check bad\n for details");
  EXPECT_EQ(r->artifacts, std::vector<std::string>{runDir()});
  // Published outputs are trimmed while stdout_ref is not: the same "hello\n" becomes "hello" for
  // later steps.
  EXPECT_EQ(ctx_->tmpl_ctx.step_outputs.at("one"),
            (StringMap{{"greeting", "hello"}}));
  EXPECT_EQ(ctx_->tmpl_ctx.step_outputs.count("two"), 0u);
}

TEST_F(EngineTest, RunLeavesARunRecord) {
  Expected<Result> r = execute(threeSteps(), Mode::kRun);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(readFile(runDir() + "/steps/one.stdout"), "hello\n");
  // Only one.stdout is expected. Step two wrote nothing but standard error, which gets no file of
  // its own, and step three did not run.
  std::set<std::string> files;
  for (const auto& f : fs::directory_iterator(runDir() + "/steps")) {
    files.insert(f.path().filename().string());
  }
  EXPECT_EQ(files, std::set<std::string>{"one.stdout"});

  std::string json = readFile(runDir() + "/result.json");
  // The file holds the indented form of the very Result that was returned. The check on the last
  // character pins that no newline follows the closing brace.
  EXPECT_EQ(json, ResultJSON(*r, true));
  EXPECT_EQ(json.back(), '}');
  EXPECT_NE(json.find("\"stderr_ref\": \"bad\\n\""), std::string::npos);
  EXPECT_NE(json.find("\"status\": \"skipped\""), std::string::npos);
}

TEST_F(EngineTest, ExplainAndDryRunDescribeWithoutRunning) {
  // The expected steps are listed in full, so a field that is set by mistake in one mode, such as
  // dry_run_info under kExplain, shows up as a difference.
  struct Case {
    Mode mode;
    std::vector<StepResult> want;
  };

  const Case cases[] = {
      {Mode::kExplain,
       {{.id = "one",
         .status = "explain",
         .description = "First",
         .command = "echo hello"},
        {.id = "two", .status = "explain", .command = "echo bad >&2; exit 2"},
        {.id = "three",
         .status = "explain",
         .description = "Never",
         .command = "touch ran"}}},
      {Mode::kDryRun,
       {{.id = "one",
         .status = "dry-run",
         .description = "First",
         .command = "echo hello",
         .dry_run_info = "Would run: echo hello"},
        {.id = "two",
         .status = "dry-run",
         .command = "echo bad >&2; exit 2",
         .dry_run_info = "Would run: echo bad >&2; exit 2"},
        {.id = "three",
         .status = "dry-run",
         .description = "Never",
         .command = "touch ran",
         .dry_run_info = "Would run: touch ran"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Expected<Result> r = execute(threeSteps(), c.mode);
    ASSERT_TRUE(r.ok());
    // Step two would exit with 2 if it ran. Describing it cannot fail, so success stays true and
    // step three is described too instead of being skipped.
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->failed_step_id, "");
    EXPECT_TRUE(r->errors.empty());
    EXPECT_TRUE(r->artifacts.empty());
    ASSERT_EQ(r->steps.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(show(r->steps[i]), show(c.want[i]));
    }
    // Without a real value, an output gets a placeholder made of the step id and the source:
    // "greeting" reads stdout of "one", hence "<one.stdout>".
    EXPECT_EQ(ctx_->tmpl_ctx.step_outputs.at("one"),
              (StringMap{{"greeting", "<one.stdout>"}}));
    EXPECT_FALSE(fs::exists(dir_ + "/ran"));
    // Neither mode may leave a trace on disk, so even the store directory has to be absent.
    EXPECT_FALSE(fs::exists(dir_ + "/.farrowquill"));
  }
}

TEST_F(EngineTest, DestructiveStepsAreBlockedUnlessApproved) {
  // first and second are the statuses of the destructive step and of the harmless one after it.
  struct Case {
    Mode mode;
    bool approve;
    std::string first, second;
  };

  // kExplain never blocks, with or without approval. kDryRun blocks exactly where kRun would, so a
  // dry run foretells the refusal.
  const Case cases[] = {
      {Mode::kExplain, false, "explain", "explain"},
      {Mode::kExplain, true, "explain", "explain"},
      {Mode::kDryRun, false, "blocked", "skipped"},
      {Mode::kDryRun, true, "dry-run", "dry-run"},
      {Mode::kRun, false, "blocked", "skipped"},
      {Mode::kRun, true, "success", "success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) +
                 (c.approve ? " approved" : ""));
    // The second step refers to an output of the first, so it must resolve whenever it is reached.
    // In the approved run the redirection leaves stdout empty; the output "o" is then an empty
    // text, which still counts as resolved.
    Expected<Result> r = execute(
        {plan::Step{.id = "rm",
                    .run = "echo x > wiped",
                    .outputs = StringMap{{"o", "stdout"}},
                    .destructive = true},
         plan::Step{.id = "after", .run = "echo [${{steps.rm.outputs.o}}]"}},
        c.mode, c.approve);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->steps[0].status, c.first);
    EXPECT_EQ(r->steps[1].status, c.second);
    // The file is the proof of execution: it may exist only in the approved kRun case.
    EXPECT_EQ(fs::exists(dir_ + "/wiped"), c.first == "success");
    // The cases share dir_, so a file left behind by one would make a later one look as if it had
    // run.
    fs::remove(dir_ + "/wiped");
    if (c.first != "blocked") {
      EXPECT_TRUE(r->success);
      continue;
    }
    EXPECT_EQ(
        show(r->steps[0]),
        show({.id = "rm", .status = "blocked", .command = "echo x > wiped"}));
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->failed_step_id, "rm");
    ASSERT_EQ(r->errors.size(), 1u);
    EXPECT_EQ(r->errors[0].type, "SIDE_EFFECT_BLOCKED");
    EXPECT_EQ(r->errors[0].message,
              "step \"rm\" is destructive and --approve was not set");
    EXPECT_EQ(r->errors[0].step_id, "rm");
    EXPECT_EQ(r->errors[0].hint,
              "Re-run with --approve to allow destructive steps");
    // A blocked step publishes placeholders even under kRun, where a step that ran would publish
    // real text.
    EXPECT_EQ(ctx_->tmpl_ctx.step_outputs.at("rm"),
              (StringMap{{"o", "<rm.stdout>"}}));
  }
}

// Each kind resolves what it shows before the mode decides, so these errors
// stop a destructive step in every mode, before it could be blocked.
TEST_F(EngineTest, ResolutionErrorsWinOverBlocking) {
  // Each step has one defect that is found while its shown text is being resolved, and error is
  // the complete message expected from Execute.
  struct Case {
    plan::Step step;
    std::string error;
  };

  const std::string missing = "unresolved input \"missing\"";
  // The rows cover a shell command, an action parameter, an unknown action and an HTTP url. Row
  // "t" has two defects, and the unknown action is the one reported, so the action is looked up
  // before its parameters are resolved.
  const Case cases[] = {
      {{.id = "s", .run = "echo ${{inputs.missing}}", .destructive = true},
       "resolving template for step \"s\": " + missing},
      {{.id = "a",
        .action = "env.get",
        .params = {{"name", "${{inputs.missing}}"}},
        .destructive = true},
       "resolving param \"name\" for step \"a\": " + missing},
      {{.id = "t",
        .action = "nope",
        .params = {{"name", "${{inputs.missing}}"}},
        .destructive = true},
       "[TOOL_NOT_FOUND] step t: unknown action \"nope\""},
      {{.id = "h",
        .destructive = true,
        .http =
            plan::HTTPRequest{.url = "http://127.0.0.1:9/${{inputs.missing}}"}},
       "resolving url for step \"h\": " + missing},
  };
  for (const Case& c : cases) {
    for (Mode mode : {Mode::kExplain, Mode::kDryRun, Mode::kRun}) {
      SCOPED_TRACE(c.error + " in mode " +
                   std::to_string(static_cast<int>(mode)));
      Expected<Result> r = execute({c.step}, mode);
      // These defects make Execute return an Error with no Result, unlike blocking, which is
      // reported inside a Result.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// What only an execution needs is checked after the mode decides: it never
// stops a step that is blocked or only described.
TEST_F(EngineTest, ExecutionChecksComeAfterTheModeDecides) {
  // The length 3 is needed: built from the bare literal, the string would end at the NUL and hold
  // only "a". A command with a NUL inside cannot be passed on as a C string, so this input
  // resolves well but cannot be executed.
  const StringMap nul = {{"v", std::string("a\0b", 3)}};
  const plan::Step shell{
      .id = "s", .run = "echo ${{inputs.v}}", .destructive = true};
  // The url resolves, but the header and the body do not. They are not part of the command that is
  // shown, so the missing input matters only when the request is about to be sent.
  const plan::Step http{
      .id = "h",
      .destructive = true,
      .http = plan::HTTPRequest{.url = "http://127.0.0.1:9/",
                                .headers = {{"X-Token", "${{inputs.missing}}"}},
                                .body = "${{inputs.missing}}"}};

  struct Case {
    plan::Step step;
    Mode mode;
    bool approve;
    std::string status;
  };

  // The bad shell command gives a "failed" step and still a Result. There is no approved kRun row
  // for the http step, since its unresolved header would make Execute return an Error and leave no
  // status to compare.
  const Case cases[] = {
      {shell, Mode::kRun, false, "blocked"},
      {shell, Mode::kDryRun, true, "dry-run"},
      {shell, Mode::kRun, true, "failed"},
      {http, Mode::kRun, false, "blocked"},
      {http, Mode::kDryRun, true, "dry-run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step.id + " " + c.status);
    Expected<Result> r = execute({c.step}, c.mode, c.approve, nul);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->steps[0].status, c.status);
  }
}

// The producer prints two leading spaces and two trailing newlines, so the expected "v1.2" shows
// that both ends are trimmed before the text is put into the next command.
TEST_F(EngineTest, LaterStepsSeeOutputsOrPlaceholders) {
  std::vector<plan::Step> steps = {
      plan::Step{.id = "build",
                 .run = "printf '  v1.2\\n\\n'",
                 .outputs = StringMap{{"version", "stdout"}}},
      plan::Step{.id = "tag",
                 .run = "echo tag-${{steps.build.outputs.version}}"},
  };

  struct Case {
    Mode mode;
    std::string command;
  };

  // The two describing modes show the same command text. Only kRun has a real version to insert.
  const Case cases[] = {{Mode::kExplain, "echo tag-<build.stdout>"},
                        {Mode::kDryRun, "echo tag-<build.stdout>"},
                        {Mode::kRun, "echo tag-v1.2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Expected<Result> r = execute(steps, c.mode);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->steps[1].command, c.command);
  }
  // ctx_ still belongs to the last case, which is kRun, so the real value is found here and not
  // "<build.stdout>". Reordering the cases would break this line.
  EXPECT_EQ(ctx_->tmpl_ctx.step_outputs.at("build").at("version"), "v1.2");
}

// The source name must be exactly "stdout". Another stream, other letter case or a trailing space
// drops the output without an error, so of "a" to "d" only "a" is published.
TEST_F(EngineTest, ShellStepsPublishOnlyStdoutSources) {
  Expected<Result> r =
      execute({plan::Step{.id = "s",
                          .run = "echo out; echo err >&2",
                          .outputs = StringMap{{"a", "stdout"},
                                               {"b", "stderr"},
                                               {"c", "STDOUT"},
                                               {"d", "stdout "}}},
               plan::Step{.id = "empty", .run = "true", .outputs = StringMap{}},
               plan::Step{.id = "none", .run = "true"}},
              Mode::kRun);
  ASSERT_TRUE(r.ok());
  const auto& outs = ctx_->tmpl_ctx.step_outputs;
  EXPECT_EQ(outs.at("s"), (StringMap{{"a", "out"}}));
  // An empty outputs map still creates an entry for the step, while a step without outputs creates
  // none. A later reference fails with a different message in each case, as
  // UnresolvableReferencesStopTheRun shows.
  EXPECT_EQ(outs.at("empty"), StringMap{});
  EXPECT_EQ(outs.count("none"), 0u);
}

TEST_F(EngineTest, UnresolvableReferencesStopTheRun) {
  // The producer declares an output from stderr, which a shell step does not publish when it
  // really runs.
  const plan::Step producer{
      .id = "a", .run = "echo x", .outputs = StringMap{{"err", "stderr"}}};

  struct Case {
    std::vector<plan::Step> steps;
    Mode mode;
    std::string error;  // empty: the run goes through
  };

  // The same two steps pass in kExplain and kDryRun, where each declared output gets a placeholder
  // whatever its source, and fail in kRun. A missing input fails even in kExplain, because inputs
  // get no placeholder. The last two rows tell a known step lacking the output ("e") from a step
  // with no entry at all ("g").
  const Case cases[] = {
      {{producer,
        plan::Step{.id = "b", .run = "echo ${{steps.a.outputs.err}}"}},
       Mode::kExplain,
       ""},
      {{producer,
        plan::Step{.id = "b", .run = "echo ${{steps.a.outputs.err}}"}},
       Mode::kDryRun,
       ""},
      {{producer,
        plan::Step{.id = "b", .run = "echo ${{steps.a.outputs.err}}"}},
       Mode::kRun,
       "resolving template for step \"b\": unresolved output \"err\" on step "
       "\"a\""},
      {{plan::Step{.id = "c", .run = "echo ${{inputs.optional}}"}},
       Mode::kExplain,
       "resolving template for step \"c\": unresolved input \"optional\""},
      {{plan::Step{.id = "e", .run = "true", .outputs = StringMap{}},
        plan::Step{.id = "f", .run = "echo ${{steps.e.outputs.x}}"}},
       Mode::kRun,
       "resolving template for step \"f\": unresolved output \"x\" on step "
       "\"e\""},
      {{plan::Step{.id = "g", .run = "true"},
        plan::Step{.id = "h", .run = "echo ${{steps.g.outputs.x}}"}},
       Mode::kRun,
       "resolving template for step \"h\": unresolved step reference \"g\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Expected<Result> r = execute(c.steps, c.mode);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // The placeholder names the source, not the output: "err" reads stderr, so the text is
      // "<a.stderr>".
      EXPECT_EQ(r->steps[1].command, "echo <a.stderr>");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    // An unresolved reference is a plain message, with no structured run error attached for
    // callers to inspect.
    EXPECT_EQ(r.error().run_error(), nullptr);
  }
}

// Step "b" fails to resolve only after "a" has run. A run directory without result.json therefore
// does not mean that nothing was executed.
TEST_F(EngineTest, AnAbortedRunKeepsItsStepFilesButWritesNoResult) {
  Expected<Result> r =
      execute({plan::Step{.id = "a", .run = "echo first"},
               plan::Step{.id = "b", .run = "echo ${{inputs.missing}}"}},
              Mode::kRun);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(readFile(runDir() + "/steps/a.stdout"), "first\n");
  EXPECT_FALSE(fs::exists(runDir() + "/result.json"));
}

// The input holds a dollar sign, a backslash followed by n, and double quotes. They are inserted
// as they are, and the single quotes that keep the shell from expanding them come from the
// command, not from the engine. With '%s', printf neither interprets the backslash nor adds a
// newline, so stdout_ref equals the input.
TEST_F(EngineTest, InputsReachTheCommandUnchanged) {
  Expected<Result> r =
      execute({plan::Step{.id = "a", .run = "printf '%s' '${{inputs.v}}'"}},
              Mode::kRun, false, {{"v", "$HOME \\n \"q\""}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->steps[0].command, "printf '%s' '$HOME \\n \"q\"'");
  EXPECT_EQ(r->steps[0].stdout_ref, "$HOME \\n \"q\"");
}

TEST_F(EngineTest, ShellStepsRunInTheWorkDirectory) {
  Expected<Result> r =
      execute({plan::Step{.id = "a", .run = "pwd"}}, Mode::kRun);
  ASSERT_TRUE(r.ok());
  // canonical() resolves symbolic links in dir_, so the comparison also holds when the directory
  // is reached through a link and the shell prints the real path.
  EXPECT_EQ(r->steps[0].stdout_ref, fs::canonical(dir_).string() + "\n");
}

// The shell kills itself with SIGKILL, so there is no exit status to report and exit_code is -1.
// Nothing reached standard error either, which leaves two spaces in a row in the hint.
TEST_F(EngineTest, AFailureWithoutStandardErrorGivesAnEmptyHint) {
  Expected<Result> r =
      execute({plan::Step{.id = "a", .run = "kill -9 $$"}}, Mode::kRun);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->steps[0].exit_code, -1);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].message, "step \"a\" failed with exit code -1");
  EXPECT_EQ(r->errors[0].hint, "Check  for details");
}

TEST_F(EngineTest, RunFailsBeforeAnyStepWhenTheStoreCannotBeMade) {
  // A regular file takes the name that the store directory needs. The temporary stream is closed
  // at the end of this statement, so the file is complete before the run starts.
  std::ofstream(dir_ + "/.farrowquill") << "in the way";
  Expected<Result> r =
      execute({plan::Step{.id = "a", .run = "touch ran"}}, Mode::kRun);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "creating artifact dir: mkdir " + dir_ +
                                     "/.farrowquill: not a directory");
  // The store is made before the first step, so a run that cannot be recorded has no side effects.
  EXPECT_FALSE(fs::exists(dir_ + "/ran"));
}

// As a file name, "a/b" would point into a subdirectory of steps. No file and no subdirectory is
// made for it, yet the step succeeds, the next step is recorded as usual and result.json is still
// written.
TEST_F(EngineTest, AStepIdWithASlashLeavesNoStepFile) {
  Expected<Result> r = execute({plan::Step{.id = "a/b", .run = "echo x"},
                                plan::Step{.id = "c", .run = "echo y"}},
                               Mode::kRun);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success);
  EXPECT_FALSE(fs::exists(runDir() + "/steps/a"));
  EXPECT_FALSE(fs::exists(runDir() + "/steps/a/b.stdout"));
  EXPECT_EQ(readFile(runDir() + "/steps/c.stdout"), "y\n");
  EXPECT_EQ(readFile(runDir() + "/result.json"), ResultJSON(*r, true));
}

// Losing the record must not turn a successful run into a failed one: success stays true and the
// trouble is told through record_error alone.
TEST_F(EngineTest, RunKeepsItsOutcomeWhenTheRecordCannotBeWritten) {
  // The step puts directories where its own output file and result.json go.
  const std::string rec = ".farrowquill/runs/run-1";
  // The relative path works because shell steps run in dir_. Plain mkdir without -p relies on the
  // steps directory existing before the first step starts. The final echo provides output, so
  // there is something to write to the blocked a.stdout.
  Expected<Result> r =
      execute({plan::Step{.id = "a",
                          .run = "mkdir " + rec + "/steps/a.stdout " + rec +
                                 "/result.json && echo x"}},
              Mode::kRun);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->artifacts, std::vector<std::string>{runDir()});
  // The first failure is kept for the caller's warning.
  EXPECT_EQ(r->record_error,
            "open " + runDir() + "/steps/a.stdout: file exists");
  // result.json is also taken by a directory, so that write fails too, and its temporary file must
  // not stay behind.
  EXPECT_FALSE(fs::exists(runDir() + "/.result.json.tmp"));

  Expected<Result> clean =
      execute({plan::Step{.id = "a", .run = "echo x"}}, Mode::kRun);
  ASSERT_TRUE(clean.ok());
  // An empty record_error is the normal case, so callers can test it for emptiness before warning.
  EXPECT_EQ(clean->record_error, "");
}

TEST_F(EngineTest, TwoRunsMakeTwoRecords) {
  plan::Plan p;
  p.steps = {plan::Step{.id = "a", .run = "true"}};
  for (int i = 0; i < 2; ++i) {
    // A new context per pass gives each run its own id and with it its own directory. With a
    // shared id both runs would land in one record.
    RunContext ctx = NewRunContext(dir_, {}, false);
    ASSERT_TRUE(Execute(p, ctx, Mode::kRun).ok());
  }
  size_t runs = 0;
  for (const auto& d : fs::directory_iterator(dir_ + "/.farrowquill/runs")) {
    // Only directories with a result.json count, so a run that was started but not recorded would
    // leave the total short of 2.
    runs += fs::exists(d.path() / "result.json") ? 1 : 0;
  }
  EXPECT_EQ(runs, 2u);
}

TEST_F(EngineTest, DurationsAreSetOnlyForExecutedSteps) {
  std::vector<plan::Step> steps = {plan::Step{.id = "a", .run = "sleep 0.2"}};
  Expected<Result> ran = execute(steps, Mode::kRun);
  ASSERT_TRUE(ran.ok());
  const std::string& d = ran->steps[0].duration;
  std::smatch m;
  // A duration is written either in whole milliseconds or in seconds, and a slow machine may need
  // the second form. "203ms" fills group 1 and gives 203; "1.5s" fills group 2 and gives 1500.
  ASSERT_TRUE(std::regex_match(d, m, std::regex(R"(([0-9]+)ms|([0-9.]+)s)")))
      << d;
  double ms = m[1].matched ? std::stod(m[1]) : std::stod(m[2]) * 1000;
  // Only a lower bound is checked, since a loaded machine can stretch the run by an unknown amount
  // but cannot shorten the sleep.
  EXPECT_GE(ms, 200) << d;

  for (Mode mode : {Mode::kExplain, Mode::kDryRun}) {
    Expected<Result> described = execute(steps, mode);
    ASSERT_TRUE(described.ok());
    EXPECT_EQ(described->steps[0].duration, "");
  }
}

// The threads share one plan and one work directory, while each has its own context. Input i must
// come back as "i-b", so state leaking between runs would show up as a wrong number.
TEST_F(EngineTest, ConcurrentRunsKeepTheirOwnState) {
  plan::Plan p;
  p.steps = {plan::Step{.id = "a",
                        .run = "echo ${{inputs.n}}",
                        .outputs = StringMap{{"n", "stdout"}}},
             plan::Step{.id = "b", .run = "echo ${{steps.a.outputs.n}}-b"}};
  constexpr int kRuns = 6;
  // The vector gets its full size up front, so each thread writes to its own element without a
  // lock or a reallocation. A slot that was never filled fails later with the text "not run".
  std::vector<Expected<Result>> results(kRuns, Error("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    // i is captured by value because the loop changes it while the threads run. The captured
    // references stay valid because the threads are joined before the test ends.
    threads.emplace_back([&, i] {
      RunContext ctx = NewRunContext(dir_, {{"n", std::to_string(i)}}, false);
      results[i] = Execute(p, ctx, Mode::kRun);
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  std::set<std::string> ids;
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().message();
    const Result& r = *results[i];
    EXPECT_EQ(r.steps[1].stdout_ref, std::to_string(i) + "-b\n");
    // The record is checked as well as the result: each run's first artifact is its own directory,
    // which must hold its own output.
    EXPECT_EQ(readFile(r.artifacts[0] + "/steps/b.stdout"),
              std::to_string(i) + "-b\n");
    ids.insert(r.run_id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRuns));
}

TEST(NewRunContext, DrawsAFreshVersionFourId) {
  RunContext a = NewRunContext("/w", {{"k", "v"}}, true);
  RunContext b = NewRunContext("", {}, false);
  // The third group starts with 4 for the version, and the fourth with 8, 9, a or b, whose top two
  // bits are the fixed variant bits 10.
  const std::regex uuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a.run_id, uuid)) << a.run_id;
  EXPECT_TRUE(std::regex_match(b.run_id, uuid)) << b.run_id;
  EXPECT_NE(a.run_id, b.run_id);
  EXPECT_EQ(a.work_dir, "/w");
  EXPECT_TRUE(a.approve);
  // The template context points at the inputs map inside the same RunContext. The address has to
  // be that of the returned object: a pointer to a map left behind in NewRunContext would dangle.
  EXPECT_EQ(a.tmpl_ctx.inputs, &a.inputs);
  EXPECT_EQ(a.tmpl_ctx.inputs->at("k"), "v");
  EXPECT_TRUE(a.tmpl_ctx.step_outputs.empty());
}

}  // namespace
}  // namespace fq::engine
