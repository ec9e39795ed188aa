// ResultJSON: member order, omitted members, escapes, compact and indented.
#include <string>

#include "engine/engine.h"
#include "engine_fixture.h"

namespace fq::engine {
namespace {

Result fullResult() {
  Result r;
  r.run_id = "r-1";
  r.success = false;
  r.failed_step_id = "b";
  r.steps = {
      {.id = "a",
       .status = "success",
       .stdout_ref = "<a> & \"b\"\n",
       .duration = "12ms",
       .description = "Say hi",
       .command = "echo hi"},
      {.id = "b",
       .status = "failed",
       .exit_code = 3,
       .stderr_ref = std::string("x\x01\xff\u2028"),
       .duration = "1.5s",
       .command = "exit 3"},
      {.id = "c", .status = "skipped"},
  };
  r.outputs = {{"z", "1"}, {"a", "2"}};
  r.artifacts = {".farrowquill/runs/r-1"};
  r.errors = {{.type = "STEP_FAILED",
               .code = "E1",
               .message = "step \"b\" failed with exit code 3",
               .step_id = "b",
               .hint = "Check x for details"}};
  return r;
}

TEST(ResultJSON, WritesEveryMemberInOrderCompact) {
  EXPECT_EQ(
      ResultJSON(fullResult(), false),
      R"({"run_id":"r-1","success":false,"failed_step_id":"b","steps":[)"
      R"({"id":"a","status":"success","stdout_ref":"\u003ca\u003e \u0026 \"b\"\n",)"
      R"("duration":"12ms","description":"Say hi","command":"echo hi"},)"
      R"({"id":"b","status":"failed","exit_code":3,"stderr_ref":"x\u0001\ufffd\u2028",)"
      R"("duration":"1.5s","command":"exit 3"},)"
      R"({"id":"c","status":"skipped"}],)"
      R"("outputs":{"a":"2","z":"1"},"artifacts":[".farrowquill/runs/r-1"],)"
      R"("errors":[{"type":"STEP_FAILED","code":"E1",)"
      R"("message":"step \"b\" failed with exit code 3","step_id":"b",)"
      R"("retryable":false,"hint":"Check x for details"}]})");
}

TEST(ResultJSON, WritesEveryMemberInOrderIndented) {
  EXPECT_EQ(ResultJSON(fullResult(), true),
            R"({
  "run_id": "r-1",
  "success": false,
  "failed_step_id": "b",
  "steps": [
    {
      "id": "a",
      "status": "success",
      "stdout_ref": "\u003ca\u003e \u0026 \"b\"\n",
      "duration": "12ms",
      "description": "Say hi",
      "command": "echo hi"
    },
    {
      "id": "b",
      "status": "failed",
      "exit_code": 3,
      "stderr_ref": "x\u0001\ufffd\u2028",
      "duration": "1.5s",
      "command": "exit 3"
    },
    {
      "id": "c",
      "status": "skipped"
    }
  ],
  "outputs": {
    "a": "2",
    "z": "1"
  },
  "artifacts": [
    ".farrowquill/runs/r-1"
  ],
  "errors": [
    {
      "type": "STEP_FAILED",
      "code": "E1",
      "message": "step \"b\" failed with exit code 3",
      "step_id": "b",
      "retryable": false,
      "hint": "Check x for details"
    }
  ]
})");
}

TEST(ResultJSON, LeavesOutEmptyMembers) {
  Result r;
  r.run_id = "r-2";
  r.steps = {{.id = "a", .status = "explain", .exit_code = -1}};
  r.errors = {{.type = "SIDE_EFFECT_BLOCKED", .message = "m"}};
  EXPECT_EQ(
      ResultJSON(r, false),
      R"({"run_id":"r-2","success":true,"steps":[{"id":"a","status":"explain",)"
      R"("exit_code":-1}],"errors":[{"type":"SIDE_EFFECT_BLOCKED",)"
      R"("message":"m","retryable":false}]})");
}

TEST_F(EngineTest, DryRunResultIsWrittenExactly) {
  Expected<Result> r =
      execute({plan::Step{.id = "a",
                          .description = "Build",
                          .run = "make",
                          .outputs = StringMap{{"v", "stdout"}}},
               plan::Step{.id = "b",
                          .run = "deploy ${{steps.a.outputs.v}}",
                          .destructive = true},
               plan::Step{.id = "c", .run = "true"}},
              Mode::kDryRun);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(
      ResultJSON(*r, false),
      R"({"run_id":"run-1","success":false,"failed_step_id":"b","steps":[)"
      R"({"id":"a","status":"dry-run","description":"Build","command":"make",)"
      R"("dry_run_info":"Would run: make"},)"
      R"({"id":"b","status":"blocked","command":"deploy \u003ca.stdout\u003e"},)"
      R"({"id":"c","status":"skipped"}],)"
      R"("errors":[{"type":"SIDE_EFFECT_BLOCKED",)"
      R"("message":"step \"b\" is destructive and --approve was not set",)"
      R"("step_id":"b","retryable":false,)"
      R"("hint":"Re-run with --approve to allow destructive steps"}]})");
}

TEST_F(EngineTest, RunResultAlwaysListsTheRecordDirectory) {
  Expected<Result> r =
      execute({plan::Step{.id = "a", .run = "true"}}, Mode::kRun);
  ASSERT_TRUE(r.ok());
  std::string json = ResultJSON(*r, false);
  EXPECT_NE(json.find(R"("artifacts":[")" + runDir() + R"("])"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("exit_code"), std::string::npos);
  EXPECT_EQ(json.find("outputs"), std::string::npos);
}

}  // namespace
}  // namespace fq::engine
