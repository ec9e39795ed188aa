// ResultJSON: member order, omitted members, escapes, compact and indented.
#include <string>

#include "base/json.h"
#include "engine/engine.h"
#include "engine_fixture.h"

namespace fq::engine {
namespace {

// Checks the JSON form of a Result against exact text, so member order, omissions and escapes are
// all pinned. The value built here feeds the compact and the indented test, so a change to it has
// to be made in both expected texts. The streaming tests compare WriteResultJSON with a document
// built in one go by base::JsonWriter and check that a refusing receiver stops the output. The
// last two tests serialize results that come from a real execution.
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
      R"("artifacts":[".farrowquill/runs/r-1"],)"
      R"("errors":[{"type":"STEP_FAILED","code":"E1",)"
      R"("message":"step \"b\" failed with exit code 3","step_id":"b",)"
      R"("retryable":false,"hint":"Check x for details"}]})");
}

// The values and escapes are the same as in the compact form. Only line breaks, two spaces per
// level and a space after each colon are added, with no newline at the end.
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

// A captured text longer than the pieces WriteResultJSON hands on, with a
// character that needs care placed across the first piece's end.
TEST(WriteResultJSON, LargeTextsAreEscapedAsAWhole) {
  constexpr size_t kPiece = 1 << 20;
  // Each tail goes wrong in its own way if it is escaped in two separate halves: a split character
  // would look like invalid bytes.
  const std::string tails[] = {
      "\xc3\xa9",          // 2-byte character
      "\xe2\x80\xa8",      // U+2028, escaped
      "\xf0\x9f\x98\x80",  // 4-byte character
      "\xe2\x80",          // a cut-off sequence
      "\x80\x80\x80\x80",  // continuation bytes alone
      "<\"\\\n",           // escapes
  };
  for (const std::string& tail : tails) {
    // Moves the tail across the piece's end. With before = 1, the first byte of the 2-byte
    // character ends the first piece and the second byte opens the next.
    for (size_t before = 1; before <= 3; ++before) {
      SCOPED_TRACE(testing::PrintToString(tail) + " at -" +
                   std::to_string(before));
      std::string text(kPiece - before, 'a');
      text += tail;
      // The second run is longer than a piece, so there are further boundaries, and the text also
      // ends in the tail, where a cut-off sequence has nothing after it.
      text += std::string(kPiece + 7, 'b') + tail;
      Result r;
      r.run_id = "r";
      r.steps = {{.id = "a", .status = "success", .stdout_ref = text}};
      for (bool indent : {false, true}) {
        // Builds the expected document by hand from the unsplit text. Its keys must follow the
        // order and the omissions of the result writer.
        base::JsonWriter w(indent);
        w.BeginObject().Key("run_id").String("r").Key("success").Bool(true);
        w.Key("steps").BeginArray().BeginObject();
        w.Key("id").String("a").Key("status").String("success");
        w.Key("stdout_ref").String(text).EndObject().EndArray().EndObject();
        std::string streamed;
        size_t pieces = 0;
        ASSERT_TRUE(WriteResultJSON(r, indent, [&](std::string_view p) {
          streamed.append(p);
          ++pieces;
          return true;
        }));
        // The text alone is over 2 MiB, so two pieces cannot hold it. This proves that the
        // streaming path was really taken.
        EXPECT_GT(pieces, 2u);
        // Compared with EXPECT_TRUE so that a mismatch does not print two texts of several
        // megabytes.
        EXPECT_TRUE(streamed == w.str()) << "the JSON differs";
      }
    }
  }
}

TEST(WriteResultJSON, StopsAtTheFirstRefusal) {
  Result r = fullResult();
  // With 3 MiB of text there would be several pieces to hand on, so a single call shows that the
  // writer stopped because of the refusal.
  r.steps[0].stdout_ref = std::string(3 << 20, 'x');
  size_t calls = 0;
  EXPECT_FALSE(WriteResultJSON(r, false, [&](std::string_view) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1u);
}

// Empty texts and lists are left out, but success and retryable are written whatever their value.
// An exit_code of -1 is written too; only 0 is dropped.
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

// Blocking "b" ends the dry run, so "c" is skipped without a command. The placeholder in the
// command of "b" is escaped like other text, and there is no artifacts member because a dry run
// makes no directory.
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

// Even a step without output leaves a run directory to list. A zero exit code is not written, and
// neither are the published outputs.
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
