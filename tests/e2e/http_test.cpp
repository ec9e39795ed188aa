// HTTP steps through the built program: the plan's credentials and custom
// headers stay with their origin when a redirect leads to another port.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "action/test_http_server.h"
#include "e2e/e2e.h"

namespace fq::e2e {
namespace {

namespace http = boost::beast::http;
using action::testing::TestRequest;
using action::testing::TestResponse;
using action::testing::TestServer;

// /move/<port> answers 307 to the same path on that port; anything else 200.
TestResponse route(const TestRequest& req) {
  std::string target(req.target());
  TestResponse res{http::status::ok, 11};
  if (target.starts_with("/move/")) {
    res.result(http::status::temporary_redirect);
    res.set(http::field::location,
            "http://127.0.0.1:" + target.substr(6) + "/landed");
  }
  res.body() = "here";
  return res;
}

// An absent header and an empty one both read as "", which lets the test below check absence by
// comparing with "".
std::string header(const TestRequest& req, http::field name) {
  auto it = req.find(name);
  return it == req.end() ? "" : std::string(it->value());
}

std::string header(const TestRequest& req, const char* name) {
  auto it = req.find(name);
  return it == req.end() ? "" : std::string(it->value());
}

class RedirectHeaders : public BinaryTest {
 protected:
  // Launch passes this process's environ to the binary, so the environment has to be settled here,
  // before the first test starts it.
  static void SetUpTestSuite() { action::testing::UnsetProxyVariables(); }

  // Both servers share the host and the handler and differ in port alone, so the port is what
  // makes the redirect cross origins.
  TestServer first_{route}, second_{route};
};

TEST_F(RedirectHeaders, OnlyHarmlessHeadersGoToAnotherPort) {
  Write("plan.yaml",
        "name: moved\nsteps:\n  - id: send\n    http:\n"
        "      url: http://127.0.0.1:" +
            std::to_string(first_.port()) + "/move/" +
            std::to_string(second_.port()) +
            "\n      method: POST\n      body: '{\"a\": 1}'\n"
            "      headers:\n"
            "        Authorization: Bearer s3cret\n"
            "        X-Api-Key: k3y\n"
            "        Proxy-Authorization: Basic cHc=\n"
            "        X-Custom: mine\n"
            "        Accept: application/json\n"
            "        Content-Type: application/json\n"
            "        User-Agent: plan-agent/1\n");
  Ran r = Run({"run", "plan.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("completed successfully"), std::string::npos) << r.out;
  // These are ASSERTs because the [0] below needs a recorded request on either side. A count of
  // one also shows that neither request was repeated.
  ASSERT_EQ(first_.Requests().size(), 1u);
  ASSERT_EQ(second_.Requests().size(), 1u);
  const TestRequest sent = first_.Requests()[0];
  const TestRequest landed = second_.Requests()[0];
  EXPECT_EQ(header(sent, http::field::authorization), "Bearer s3cret");
  EXPECT_EQ(header(sent, "X-Api-Key"), "k3y");
  EXPECT_EQ(header(sent, "X-Custom"), "mine");
  for (const char* name :
       {"Authorization", "X-Api-Key", "Proxy-Authorization", "X-Custom"}) {
    EXPECT_EQ(header(landed, name), "") << name;
  }
  EXPECT_EQ(header(landed, http::field::accept), "application/json");
  EXPECT_EQ(header(landed, http::field::content_type), "application/json");
  EXPECT_EQ(header(landed, http::field::user_agent), "plan-agent/1");
  // A 307 redirect keeps the method and the body, so the second server must see the same POST.
  EXPECT_EQ(landed.method_string(), "POST");
  EXPECT_EQ(landed.body(), "{\"a\": 1}");
}

}  // namespace
}  // namespace fq::e2e
