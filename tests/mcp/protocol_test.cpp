// Notifications, protocol-version negotiation and the tool list's
// annotations and titles.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/dispatch.h"
#include "mcp/mcp_test_util.h"
#include "mcp/stdio.h"

namespace fq::mcp {
namespace {

// A plan that leaves a file behind, so a notification that runs it shows
// that it was dispatched.
constexpr char kTouchPlan[] =
    "name: touch\nsteps:\n  - id: t\n    run: echo done > touched\n";

// The caller passes the id member as raw JSON text with its trailing comma. With an empty text the
// members simply follow one another, which leaves a tools/call without an id, that is, a
// notification. The named touch.yaml has to be in the served directory by then.
std::string runTouchPlan(std::string_view id_member) {
  return "{\"jsonrpc\":\"2.0\"," + std::string(id_member) +
         "\"method\":\"tools/call\",\"params\":{\"name\":\"plan.run\","
         "\"arguments\":{\"file\":\"touch.yaml\"}}}";
}

// The id decides first: without one a message is a notification, even when it carries a result.
// With an id, a result or error and no method make it a response, while everything else stays a
// request, such as an id alone or a method next to a result. A bare null also counts as a request.
TEST(DecodeRequest, TellsNotificationsAndResponsesFromRequests) {
  using enum MessageKind;

  struct Case {
    std::string text;
    MessageKind kind;
  };

  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       kNotification},
      {R"({})", kNotification},
      {R"({"result":{}})", kNotification},
      {R"({"ids":1,"method":"ping"})", kNotification},
      // The id member is matched like every member, also ignoring case.
      {R"({"id":1,"method":"ping"})", kRequest},
      {R"({"ID":1,"method":"ping"})", kRequest},
      {R"({"iD":"x","method":"ping"})", kRequest},
      {R"({"id":null,"method":"notifications/initialized"})", kRequest},
      {"null", kRequest},
      {R"({"id":1})", kRequest},
      {R"({"id":1,"method":"ping","result":{}})", kRequest},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", kResponse},
      {R"({"id":"a","Error":{"code":-1,"message":"no"}})", kResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<JSONRPCRequest> req = decodeRequest(c.text);
    // The kind is read through the optional below, so an empty one has to end the test here.
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->kind, c.kind);
  }
}

// Ordinary files stand in for the two ends of the stdio transport. serveLines reaches the end of
// its input and returns, so the whole output can be read afterwards without a second thread.
// GoogleTest builds a new fixture for each test, so no test sees the files of another.
class StdioNotifications : public ::testing::Test {
 protected:
  // The served directory is dir_ itself, so a plan that a test wrote there earlier is found under
  // its bare file name.
  std::string serve(const std::string& input) {
    dir_.Write("in", input);
    int in = open((dir_.path() + "/in").c_str(), O_RDONLY | O_CLOEXEC);
    // An existing file is emptied first, so the text returned at the end comes from this run
    // alone.
    int out = open((dir_.path() + "/out").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // ASSERT macros return without a value and cannot stand in a function that returns a string,
    // hence the EXPECT.
    EXPECT_TRUE(serveLines(in, out, {dir_.path(), ""}).ok());
    close(in);
    close(out);
    std::ifstream file(dir_.path() + "/out", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  TempDir dir_;
};

TEST_F(StdioNotifications, AreDispatchedButNeverAnswered) {
  // The plan has to be on disk before serve runs, because serve handles the whole input before it
  // returns.
  dir_.Write("touch.yaml", kTouchPlan);
  std::string out = serve(
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})"
      "\n" +
      runTouchPlan("") + "\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
      "\n");
  // Only the request is answered, and the notification ran its plan.
  EXPECT_EQ(out, "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
  // The step writes to a relative name, so finding the file here also shows that the plan ran with
  // the served directory as its working directory.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/touched"));
}

// A client's response is no request: there is nothing to answer.
TEST_F(StdioNotifications, ClientResponsesAreNotAnsweredEither) {
  // One response carries a result, the other an error spelled with a capital E, which still counts
  // because member names are matched ignoring case. The ping behind them shows that the loop goes
  // on after both and that its answer is the first output.
  EXPECT_EQ(serve(R"({"jsonrpc":"2.0","id":9,"result":{}})"
                  "\n"
                  R"({"id":"a","Error":{"code":-1,"message":"no"}})"
                  "\n"
                  R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                  "\n"),
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
}

// Each of the four lines gets one reply, in order, with a null id. An explicit null id still asks
// for an answer. The cut-off object and the numeric method are both parse errors. The bare null
// decodes as a request without a method, so it gets as far as dispatch and fails there with
// -32601.
TEST_F(StdioNotifications, IdNullUnreadableLinesAndNullAreStillAnswered) {
  EXPECT_EQ(serve(R"({"jsonrpc":"2.0","id":null,"method":"ping"})"
                  "\n{\"method\":\n"
                  R"({"method":7})"
                  "\nnull\n"),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,"
            "\"message\":\"Parse error\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,"
            "\"message\":\"Parse error\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32601,"
            "\"message\":\"Method not found\"}}\n");
}

// The version initialize answers; params empty: the request has none.
std::string initializeVersion(const std::string& params, bool negotiate) {
  // For params of [] the text becomes {"id":1,"method":"initialize","params":[]}. Empty params
  // leave the member out altogether, which is a different case from passing null.
  std::optional<JSONRPCRequest> req =
      decodeRequest(R"({"id":1,"method":"initialize")" +
                    (params.empty() ? "" : R"(,"params":)" + params) + "}");
  // A failed decode is recorded, and the function then returns by hand, since ASSERT cannot be
  // used in a function with a return value.
  EXPECT_TRUE(req.has_value());
  if (!req) {
    return "";
  }
  ProtocolView view;
  view.negotiate = negotiate;
  JSONRPCResponse resp = dispatch(*req, {"/work", ""}, view);
  // An error response has no result and yields an empty text here. No case expects that, so such a
  // failure shows up as a version mismatch in the caller.
  return resp.result ? resp.result->value("protocolVersion", "") : "";
}

// A version is echoed only if it equals a known one exactly: the trailing space in "2025-06-18 "
// already makes it unknown. The member name is matched ignoring case. When the member comes twice
// and the second value is a number, the string read first stays in force.
TEST(Initialize, NegotiatesOnlyWhenAsked) {
  struct Case {
    std::string params, negotiated;
  };

  const Case cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"PROTOCOLVERSION":"2025-06-18"})", "2025-06-18"},
      // Anything else gets the newest revision spoken.
      {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-06-18 "})", "2025-11-25"},
      {R"({"protocolVersion":20250618})", "2025-11-25"},
      {R"({"protocolVersion":null})", "2025-11-25"},
      {R"({"protocolVersion":"2025-03-26","protocolVersion":7})", "2025-03-26"},
      {R"({"capabilities":{}})", "2025-11-25"},
      {"[]", "2025-11-25"},
      {"null", "2025-11-25"},
      {"", "2025-11-25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(initializeVersion(c.params, true), c.negotiated);
    // Without negotiation the answer is fixed, whatever the client asked for and however malformed
    // its params are.
    EXPECT_EQ(initializeVersion(c.params, false), "2024-11-05");
  }
}

// Annotations begin with 2025-03-26 and titles with 2025-06-18. The later revision keeps the
// titled style, so a style covers a range of revisions and not just one.
TEST(ToolListStyle, FollowsTheRevision) {
  EXPECT_EQ(toolListStyle("2024-11-05"), ToolListStyle::kPlain);
  EXPECT_EQ(toolListStyle("2025-03-26"), ToolListStyle::kAnnotated);
  EXPECT_EQ(toolListStyle("2025-06-18"), ToolListStyle::kTitled);
  EXPECT_EQ(toolListStyle("2025-11-25"), ToolListStyle::kTitled);
}

// The listed tools, by name, as generic JSON.
std::map<std::string, nlohmann::json> listTools(ToolListStyle style,
                                                const std::string& plans_dir) {
  // The request is filled in by hand and skips decodeRequest, so only the method and the view
  // decide the list. Its answer is taken from result_json, as text, whereas initializeVersion
  // reads its answer from result.
  JSONRPCRequest req;
  req.method = "tools/list";
  ProtocolView view;
  view.tools = style;
  JSONRPCResponse resp = dispatch(req, {"/work", plans_dir}, view);
  nlohmann::json list = nlohmann::json::parse(resp.result_json);
  std::map<std::string, nlohmann::json> tools;
  for (const nlohmann::json& tool : list["tools"]) {
    // Entries that share a name would fall together here, the last one winning, so the size of the
    // map counts distinct names.
    tools[tool["name"]] = tool;
  }
  return tools;
}

// The five built-in tools and the one made from greet.yaml are compared as whole objects, so a
// hint too many fails just like a missing one. A plan's own tool differs from plan.run only in its
// destructiveHint.
TEST(ToolsList, AnnotatesEachToolByWhatItMayDo) {
  TempDir plans;
  plans.Write("greet.yaml", "name: greet\nsteps:\n  - id: s\n    run: echo\n");
  // The JSON library turns a list of pairs that each start with a string into an object, so this
  // is an object with two members and not an array.
  const nlohmann::json read_only = {{"readOnlyHint", true},
                                    {"openWorldHint", false}};
  const std::map<std::string, nlohmann::json> want = {
      {"plan.validate", read_only},
      {"plan.explain", read_only},
      {"plan.dry_run", read_only},
      {"plan.schema", read_only},
      {"plan.run",
       {{"readOnlyHint", false},
        {"destructiveHint", true},
        {"openWorldHint", true}}},
      {"greet",
       {{"readOnlyHint", false},
        {"destructiveHint", false},
        {"openWorldHint", true}}},
  };
  // The plain style is left out because its entries carry no annotations.
  for (ToolListStyle style :
       {ToolListStyle::kAnnotated, ToolListStyle::kTitled}) {
    std::map<std::string, nlohmann::json> tools =
        listTools(style, plans.path());
    // The loop below only looks up wanted names. Comparing the sizes first is what catches a tool
    // that is listed but not expected.
    ASSERT_EQ(tools.size(), want.size());
    for (const auto& [name, annotations] : want) {
      SCOPED_TRACE(name);
      EXPECT_EQ(tools[name]["annotations"], annotations);
    }
  }
}

// The first entry is compared as raw text, since parsing would lose the order of its members. That
// order is name, title, description, inputSchema, annotations, with the title and the annotations
// present only in the styles that have them.
TEST(ToolsList, ShapeFollowsTheStyle) {
  TempDir plans;
  plans.Write("greet.yaml", "name: greet\nsteps:\n  - id: s\n    run: echo\n");
  const std::string schema =
      R"("inputSchema":{"properties":{"file":{"type":"string"}},)"
      R"("required":["file"],"type":"object"})";
  const std::string hints =
      R"("annotations":{"openWorldHint":false,"readOnlyHint":true})";

  struct Case {
    ToolListStyle style;
    std::string first_tool;
    std::string plan_title;  // empty: no title member
  };

  const Case cases[] = {
      {ToolListStyle::kPlain,
       R"({"name":"plan.validate","description":"Validate a plan YAML file",)" +
           schema + "}",
       ""},
      {ToolListStyle::kAnnotated,
       R"({"name":"plan.validate","description":"Validate a plan YAML file",)" +
           schema + "," + hints + "}",
       ""},
      {ToolListStyle::kTitled,
       R"({"name":"plan.validate","title":"Validate plan",)"
       R"("description":"Validate a plan YAML file",)" +
           schema + "," + hints + "}",
       "greet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.style));
    JSONRPCRequest req;
    req.method = "tools/list";
    ProtocolView view;
    view.tools = c.style;
    std::string list = dispatch(req, {"/work", plans.path()}, view).result_json;
    // The comma after the expected entry proves that its object ends there and that another tool
    // follows, so no extra member can slip through.
    EXPECT_TRUE(list.starts_with("{\"tools\":[" + c.first_tool + ",")) << list;
    nlohmann::json greet = listTools(c.style, plans.path())["greet"];
    EXPECT_EQ(greet.value("title", ""), c.plan_title);
    EXPECT_EQ(greet.contains("annotations"), c.style != ToolListStyle::kPlain);
  }
  // Stdio and /message keep the list as it always was.
  JSONRPCRequest req;
  // No view is passed to dispatch here, and the list must then begin exactly like that of the
  // plain style.
  req.method = "tools/list";
  EXPECT_TRUE(
      dispatch(req, {"/work", ""})
          .result_json.starts_with("{\"tools\":[" + cases[0].first_tool + ","));
}

// Two servers of one process, one serving only its plans: each keeps its own
// tools, in every list style and for calls.
TEST(ToolsList, PlansOnlyHoldsForItsOwnServerOnly) {
  // Both servers read the same plan directory and differ only in the last option, so any
  // difference in their lists comes from it.
  TempDir plans;
  plans.Write("greet.yaml", "name: greet\nsteps:\n  - id: s\n    run: echo\n");
  const ServerOptions only{"/work", plans.path(), true};
  const ServerOptions all{"/work", plans.path(), false};
  JSONRPCRequest list;
  list.method = "tools/list";
  JSONRPCRequest schema;
  schema.method = "tools/call";
  schema.tool_call = ToolCallParams{"plan.schema", ""};
  for (ToolListStyle style : {ToolListStyle::kPlain, ToolListStyle::kAnnotated,
                              ToolListStyle::kTitled}) {
    SCOPED_TRACE(static_cast<int>(style));
    ProtocolView view;
    view.tools = style;
    // In the second round the plans-only server is asked again after the full one has answered in
    // the same style. A list remembered for the whole process instead of for each server would
    // show up there.
    for (int round = 0; round < 2; ++round) {
      nlohmann::json listed =
          nlohmann::json::parse(dispatch(list, only, view).result_json);
      ASSERT_EQ(listed["tools"].size(), 1u);
      EXPECT_EQ(listed["tools"][0]["name"], "greet");
      listed = nlohmann::json::parse(dispatch(list, all, view).result_json);
      // Five built-in tools and greet make six.
      EXPECT_EQ(listed["tools"].size(), 6u);
    }
  }
  // Leaving a tool out of the list is not enough: calling it by name has to fail as well, as if it
  // did not exist. The last check sends the same call to the other server, so the refusal cannot
  // come from the call itself.
  JSONRPCResponse refused = dispatch(schema, only);
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->code, kInvalidParams);
  EXPECT_EQ(refused.error->message, "Unknown tool: plan.schema");
  EXPECT_FALSE(dispatch(schema, all).error.has_value());
}

}  // namespace
}  // namespace fq::mcp
