// Caller values in HTTP requests, through the built program: a host a
// caller chooses reaches no loopback address, by address, by name or by a
// redirect the caller steers, unless the server allows private hosts; and
// values stay in their place in URLs and JSON bodies.
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "action/test_http_server.h"
#include "e2e/e2e.h"
#include "mcp/mcp_test_util.h"

namespace fq::mcp {
namespace {

namespace http = boost::beast::http;
using action::testing::TestRequest;
using action::testing::TestResponse;
using action::testing::TestServer;

// Answers /hook with 200; /go redirects to the text after "to=".
TestResponse route(const TestRequest& req) {
  std::string target(req.target());
  TestResponse res{http::status::ok, 11};
  if (size_t to = target.find("to="); to != std::string::npos) {
    res.result(http::status::found);
    res.set(http::field::location, target.substr(to + 3));
  }
  res.body() = "reached";
  return res;
}

// A webhook tool whose caller chooses where it goes, and one whose host is
// the plan's but whose redirect target a caller passes on.
constexpr char kHookPlan[] = R"(name: hook
inputs:
  base:
    required: true
steps:
  - id: call
    http:
      url: "${{inputs.base}}/hook"
      method: POST
      body: '{"event": "done"}'
)";

std::string bouncePlan(unsigned short port) {
  return "name: bounce\ninputs:\n  to:\n    required: true\nsteps:\n"
         "  - id: call\n    http:\n      url: \"http://127.0.0.1:" +
         std::to_string(port) + "/go?to=${{inputs.to}}\"\n";
}

class CallerHosts : public e2e::BinaryTest {
 protected:
  static void SetUpTestSuite() { action::testing::UnsetProxyVariables(); }

  void SetUp() override {
    e2e::BinaryTest::SetUp();
    std::filesystem::create_directory(work_ / "plans");
    Write("plans/hook.yaml", kHookPlan);
    Write("plans/bounce.yaml", bouncePlan(server_.port()));
  }

  // The text of the answer to one call of a plan tool on a server serving
  // only the plan directory, with extra flags.
  std::string call(const std::string& tool, const nlohmann::json& args,
                   std::vector<std::string> flags = {}) {
    nlohmann::json req = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", args}}}};
    std::vector<std::string> argv = {"mcp", "--plans", "plans", "--plans-only"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    e2e::Ran r = Run(argv, req.dump() + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    return toolText(r.out);
  }

  std::string hostURL(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(server_.port());
  }

  TestServer server_{route};
};

TEST_F(CallerHosts, ReachNoLoopbackAddress) {
  for (const std::string host : {"127.0.0.1", "localhost", "127.1.2.3"}) {
    SCOPED_TRACE(host);
    nlohmann::json result = objectIn(call("hook", {{"base", hostURL(host)}}));
    EXPECT_EQ(result["success"], false);
    const std::string why = result["steps"][0]["stderr_ref"];
    EXPECT_TRUE(why.starts_with("http: request failed: POST \"" +
                                hostURL(host) + "/hook\": request to "))
        << why;
    EXPECT_NE(why.find(" refused: loopback address, and a tool caller's value "
                       "chose the host (mcp --allow-private-hosts allows "
                       "this)"),
              std::string::npos)
        << why;
  }
  EXPECT_EQ(server_.Requests().size(), 0u);
}

TEST_F(CallerHosts, ReachLoopbackWhenTheServerAllowsPrivateHosts) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    nlohmann::json result = objectIn(
        call("hook", {{"base", hostURL(host)}}, {"--allow-private-hosts"}));
    EXPECT_EQ(result["success"], true) << result.dump();
    EXPECT_EQ(result["steps"][0]["stdout_ref"], "reached");
  }
  EXPECT_EQ(server_.Requests().size(), 2u);
}

// The plan's own host may redirect, but a caller cannot hand it a target:
// a URL in the value adds "/" after the host.
TEST_F(CallerHosts, CannotSteerARedirectToLoopback) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(call("bounce", {{"to", hostURL(host) + "/hook"}}),
              "[VALIDATION_ERROR] input \"to\" holds \"/\" "
              "after the host of the URL, where a value may not add \"/\", "
              "\"?\", \"#\", \"%\" or a \"..\" segment (step \"call\")");
  }
  EXPECT_EQ(server_.Requests().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(work_ / ".farrowquill"));
}

// A plain value goes to the plan's own host, which may redirect where it
// likes: the refusal above is the caller's value, not the plan.
TEST_F(CallerHosts, APlanHostIsTheAuthors) {
  nlohmann::json result = objectIn(call("bounce", {{"to", "elsewhere"}}));
  EXPECT_EQ(result["success"], true) << result.dump();
  ASSERT_EQ(server_.Requests().size(), 2u);
  EXPECT_EQ(server_.Requests()[0].target(), "/go?to=elsewhere");
  EXPECT_EQ(server_.Requests()[1].target(), "/elsewhere");
}

// The rules on values after the host and inside JSON strings, through the
// tool server in process, against a server of the plan's own host.
class CallerValuesInRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string host =
        "http://127.0.0.1:" + std::to_string(server_.port());
    plans_.Write("put.yaml", R"(name: put
inputs:
  id:
    default: '1'
  q:
    default: x
  name:
    default: n
steps:
  - id: call
    http:
      url: ")" + host + R"(/items/${{inputs.id}}?q=${{inputs.q}}"
      method: PUT
      body: '{"name": "${{inputs.name}}", "n": 1}'
)");
    plans_.Write("chained.yaml", R"(name: chained
steps:
  - id: make
    run: printf ../x
    outputs:
      o: stdout
  - id: call
    action: http
    with:
      url: ")" + host + R"(/a/${{steps.make.outputs.o}}"
)");
  }

  std::string run(const std::string& plan, const nlohmann::json& inputs) {
    nlohmann::json req = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params",
         {{"name", "plan.run"},
          {"arguments",
           {{"file", plans_.path() + "/" + plan}, {"inputs", inputs}}}}}};
    return toolText(answer(req.dump(), work_.path()));
  }

  TempDir work_, plans_;
  TestServer server_{route};
};

TEST_F(CallerValuesInRequests, PlainValuesAreSentAsGiven) {
  const nlohmann::json inputs = {
      {"id", "v1..2"}, {"q", "a&b=c"}, {"name", "Grüße it's a/b?c#d %"}};
  nlohmann::json result = objectIn(run("put.yaml", inputs));
  EXPECT_EQ(result["success"], true) << result.dump();
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].target(), "/items/v1..2?q=a&b=c");
  EXPECT_EQ(server_.Requests()[0].body(),
            "{\"name\": \"Grüße it's a/b?c#d %\", \"n\": 1}");
}

TEST_F(CallerValuesInRequests, ValuesThatWouldMoveAreRefusedBeforeAnything) {
  const std::string after_host =
      " after the host of the URL, where a value may not add \"/\", \"?\", "
      "\"#\", \"%\" or a \"..\" segment (step \"call\")";
  const std::string in_string =
      " inside a JSON string of the body, where a value may not hold a "
      "quotation mark, a backslash or a control character (step \"call\")";

  struct Case {
    const char* input;
    std::string value, want;
  };

  const Case cases[] = {
      {"id", "a/b", "input \"id\" holds \"/\"" + after_host},
      {"id", "a?admin=1", "input \"id\" holds \"?\"" + after_host},
      {"q", "x#frag", "input \"q\" holds \"#\"" + after_host},
      {"id", "%2e%2e", "input \"id\" holds \"%\"" + after_host},
      {"id", "..", "input \"id\" makes a \"..\" segment" + after_host},
      {"name", "x\", \"admin\": true, \"y\": \"",
       "input \"name\" holds \"\\\"\"" + in_string},
      {"name", "x\\", "input \"name\" holds \"\\\\\"" + in_string},
      {"name", "x\ny", "input \"name\" holds \"\\n\"" + in_string},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(run("put.yaml", {{c.input, c.value}}),
              "[VALIDATION_ERROR] " + c.want);
  }
  EXPECT_EQ(server_.Requests().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(work_.path() + "/.farrowquill"));
}

// The step outputs a caller's run leads to are checked when the request is
// about to be sent, in "http" action steps as in HTTP steps.
TEST_F(CallerValuesInRequests, StepOutputsAreCheckedWhenSent) {
  EXPECT_EQ(run("chained.yaml", nlohmann::json::object()),
            "resolving param \"url\" for step \"call\": output \"o\" of "
            "step \"make\" holds \"/\" after the host of the URL, "
            "where a value may not add \"/\", \"?\", \"#\", \"%\" or a "
            "\"..\" segment");
  EXPECT_EQ(server_.Requests().size(), 0u);
}

}  // namespace
}  // namespace fq::mcp
