// The "http" action against a real server on 127.0.0.1: methods, bodies,
// headers, statuses, redirects, time limits, proxies and concurrent use.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "action/actions.h"
#include "test_http_server.h"

namespace fq::action {
namespace {

namespace http = boost::beast::http;
using testing::closedPort;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;
using namespace std::chrono_literals;

// Taken before any test runs: the program must not pay for libcurl at start.
const bool kCurlLoadedAtStart =
    dlopen(kCurlLibrary, RTLD_LAZY | RTLD_NOLOAD) != nullptr;

// The version 11 means HTTP/1.1. The cast lets through numbers that have no name in Beast's enum,
// such as 399.
TestResponse reply(unsigned status, std::string body) {
  TestResponse res{static_cast<http::status>(status), 11};
  res.body() = std::move(body);
  return res;
}

// The location goes out as given, so a route can answer with a full URL, an absolute path or a
// relative one.
TestResponse redirectTo(unsigned status, std::string location) {
  TestResponse res = reply(status, "moved");
  res.set(http::field::location, location);
  return res;
}

// Copies the characters, so the result does not depend on the request it was taken from.
std::string str(boost::beast::string_view s) {
  return std::string(s.data(), s.size());
}

// The path of a target, also when it came in absolute form through a proxy.
std::string pathOf(std::string_view target) {
  if (target.starts_with("http://")) {
    size_t slash = target.find('/', 7);
    return slash == std::string_view::npos ? "/"
                                           : std::string(target.substr(slash));
  }
  return std::string(target);
}

// The prefix is not checked here: callers have already matched it. "/chain/10" with "/chain/"
// gives 10; text that does not start with a number makes std::stoi throw.
int numberAfter(const std::string& path, std::string_view prefix) {
  return std::stoi(path.substr(prefix.size()));
}

// Chooses the answer from the path alone and touches no shared state, so it can run for several
// requests at once without a lock. A path without a branch gets 404, which the action reports as a
// failure, so a mistyped target does not go unnoticed.
TestResponse route(const TestRequest& req) {
  std::string path = pathOf(str(req.target()));
  if (path == "/echo") {
    return reply(200, req.body());
  }
  if (path.starts_with("/status/")) {
    int status = numberAfter(path, "/status/");
    // A 204 answer must not carry a body, so its text is empty.
    const char* body = status == 404   ? "not found"
                       : status == 500 ? "boom"
                       : status == 204 ? ""
                                       : "status body";
    return reply(static_cast<unsigned>(status), body);
  }
  if (path.starts_with("/redirect/")) {
    // The target is always /echo, which returns the body it receives, so the final answer shows
    // what the redirected request carried.
    return redirectTo(static_cast<unsigned>(numberAfter(path, "/redirect/")),
                      "/echo");
  }
  if (path.starts_with("/chain/")) {
    // The number counts the redirects still to come: /chain/2 leads to /chain/1, then to /chain/0,
    // which answers "done" after three requests.
    int left = numberAfter(path, "/chain/");
    return left == 0 ? reply(200, "done")
                     : redirectTo(302, "/chain/" + std::to_string(left - 1));
  }
  if (path.starts_with("/slowchain/")) {
    // The pause comes before every answer, the last one included: /slowchain/5 takes six requests
    // and so at least 900 ms, while a single hop takes about 150 ms.
    std::this_thread::sleep_for(150ms);
    int left = numberAfter(path, "/slowchain/");
    return left == 0
               ? reply(200, "done")
               : redirectTo(302, "/slowchain/" + std::to_string(left - 1));
  }
  if (path == "/slow") {
    // Twice the 300 ms limit that TimeLimitCoversTheWholeExchange sets.
    std::this_thread::sleep_for(600ms);
    return reply(200, "late");
  }
  if (path == "/partial") {
    // Promises more than it sends, then goes quiet.
    TestResponse res = reply(200, "partial");
    // The body has 7 bytes, so a client that believes the header waits for 93 more.
    res.content_length(100);
    return res;
  }
  if (path == "/cookie") {
    TestResponse res = reply(200, "have a cookie");
    res.set(http::field::set_cookie, "session=secret; Path=/");
    return res;
  }
  if (path == "/loop") {
    return redirectTo(302, "/loop");
  }
  if (path == "/relative") {
    // Without a leading slash the location is resolved against the request's own path, so from
    // /relative it leads to /echo.
    return redirectTo(302, "echo");
  }
  if (path == "/no-location") {
    return reply(302, "nowhere to go");
  }
  if (path == "/to-ftp") {
    return redirectTo(302, "ftp://127.0.0.1/file");
  }
  if (path == "/to-file") {
    return redirectTo(302, "file:///etc/passwd");
  }
  if (path == "/to-other-host") {
    return redirectTo(302, "http://other.example/echo");
  }
  if (path == "/to-subdomain") {
    return redirectTo(302, "http://sub.api.example/echo");
  }
  if (path.starts_with("/to-port/")) {
    // Status 307 keeps the method and the body on the next hop. The 9 is the length of
    // "/to-port/", and the 14 in the next branch that of "/to-localhost/".
    return redirectTo(307, "http://127.0.0.1:" + path.substr(9) + "/echo");
  }
  if (path.starts_with("/to-localhost/")) {
    return redirectTo(307, "http://localhost:" + path.substr(14) + "/echo");
  }
  return reply(404, "no route");
}

// "Name: value" as the header came over the wire, "" when it did not come.
std::string wireHeader(const TestRequest& req, const std::string& name) {
  // The name is searched without regard to case but returned as the client spelled it, so a test
  // can check the spelling. A header with an empty value gives "Name: ", which stays distinct from
  // the "" of an absent one. Only the first match is returned; countHeaders finds repeats.
  for (const auto& field : req) {
    if (boost::beast::iequals(field.name_string(), name)) {
      return str(field.name_string()) + ": " + str(field.value());
    }
  }
  return "";
}

int countHeaders(const TestRequest& req, const std::string& name) {
  int n = 0;
  for (const auto& field : req) {
    n += boost::beast::iequals(field.name_string(), name) ? 1 : 0;
  }
  return n;
}

// The port PublicOnlyTest.ChecksEveryRedirectHop refuses.
unsigned short refused_port = 0;

// Folds success and failure into one string, so a single comparison covers both and a failed check
// prints the message. The result's values are dropped, and tests that need them look at the result
// itself.
std::string outcome(const Expected<StringMap>& r) {
  return r.ok() ? "ok" : r.error().message();
}

// Builds an action around a client of its own, so a test can set a short time limit or a small
// body limit without changing the fixture's action.
std::unique_ptr<HTTPAction> actionWithin(std::chrono::milliseconds limit,
                                         size_t max_body = kMaxBodyBytes) {
  return std::make_unique<HTTPAction>(
      std::make_unique<HTTPClient>(limit, max_body));
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Keeps the pointer and not a copy of the name, so the name must outlive the object; the tests
  // pass literals. The last argument of setenv makes it overwrite an existing value.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }

  // Removes the variable and does not bring back an earlier value, so it suits names that are not
  // set outside the scope.
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// Each test gets a new server and a new action, so counts of requests and connections start at
// zero. Members are destroyed in reverse order, so action_ goes before the server it talks to.
class HTTPActionTest : public ::testing::Test {
 protected:
  // A proxy of the machine must not stand between the tests and their server.
  static void SetUpTestSuite() { testing::UnsetProxyVariables(); }

  Expected<StringMap> send(const StringMap& params) {
    return action_->Execute(params);
  }

  // Returns a copy, or an empty request when none has arrived. An empty request also satisfies a
  // check that a header is absent, so the tests first assert that the call succeeded.
  TestRequest lastRequest() const {
    std::vector<TestRequest> all = server_.Requests();
    return all.empty() ? TestRequest() : all.back();
  }

  // The route function has no branch for /endless: the path is handed to the server separately.
  TestServer server_{route, "/endless"};
  // Short enough that a broken test ends quickly, long enough for a slow
  // machine.
  std::unique_ptr<HTTPAction> action_ = actionWithin(10s);
};

TEST_F(HTTPActionTest, SendsMethodAndBodyAsWritten) {
  struct Case {
    std::string method, body, want_method;
  };

  // An empty method means GET. Any other method goes out exactly as written, so "post" stays in
  // lower case, and a body does not turn a GET into a POST.
  const Case cases[] = {
      {"", "", "GET"},
      {"GET", "", "GET"},
      {"POST", R"({"a":1})", "POST"},
      {"PUT", "put body", "PUT"},
      {"PATCH", "patch body", "PATCH"},
      {"DELETE", "", "DELETE"},
      {"OPTIONS", "", "OPTIONS"},
      {"post", "lower case", "post"},
      {"GET", "a body on GET", "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_method + " " + c.body);
    Expected<StringMap> out = send({{"url", server_.URL("/echo")},
                                    {"method", c.method},
                                    {"body", c.body}});
    ASSERT_TRUE(out.ok()) << out.error().message();
    // Compares the whole map, so an additional output would fail as well as a wrong one.
    EXPECT_EQ(*out, (StringMap{{"status_code", "200"}, {"stdout", c.body}}));
    TestRequest req = lastRequest();
    EXPECT_EQ(req.method_string(), c.want_method);
    EXPECT_EQ(req.body(), c.body);
  }
}

// The answer to a HEAD request has no body even if its headers announce one. A client that waited
// for it would hang until the time limit.
TEST_F(HTTPActionTest, HeadRequestEndsWithoutABody) {
  Expected<StringMap> out =
      send({{"url", server_.URL("/echo")}, {"method", "HEAD"}});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, (StringMap{{"status_code", "200"}, {"stdout", ""}}));
  EXPECT_EQ(lastRequest().method_string(), "HEAD");
}

TEST_F(HTTPActionTest, PostWithoutBodySendsNoContentType) {
  ASSERT_EQ(outcome(send({{"url", server_.URL("/echo")}, {"method", "POST"}})),
            "ok");
  TestRequest req = lastRequest();
  EXPECT_EQ(wireHeader(req, "Content-Type"), "");
  // The length is still sent, as 0, which tells the server that the POST has no body to wait for.
  EXPECT_EQ(wireHeader(req, "Content-Length"), "Content-Length: 0");
  EXPECT_EQ(req.body(), "");
}

TEST_F(HTTPActionTest, ContentTypeDefaultsToJSONOnlyWithABody) {
  struct Case {
    std::string name;
    StringMap extra;
    std::string want;
  };

  // The name behind "header_" matches in any case, and a type given by the plan takes the place of
  // the default. An empty type counts as not given, so the JSON default applies when there is a
  // body. A type given without a body is sent all the same.
  const Case cases[] = {
      {"body", {{"body", "{}"}}, "Content-Type: application/json"},
      {"body and type",
       {{"body", "x"}, {"header_content-type", "text/plain"}},
       "Content-Type: text/plain"},
      {"body and upper-case type",
       {{"body", "x"}, {"header_CONTENT-TYPE", "text/plain"}},
       "Content-Type: text/plain"},
      {"body and empty type",
       {{"body", "x"}, {"header_Content-Type", ""}},
       "Content-Type: application/json"},
      {"no body", {}, ""},
      {"empty body", {{"body", ""}}, ""},
      {"no body, given type",
       {{"header_Content-Type", "text/csv"}},
       "Content-Type: text/csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringMap params = c.extra;
    params["url"] = server_.URL("/echo");
    params["method"] = "POST";
    ASSERT_EQ(outcome(send(params)), "ok");
    EXPECT_EQ(wireHeader(lastRequest(), "Content-Type"), c.want);
    // Looking at the first header alone would miss a default sent beside the plan's own type, so
    // the number is checked too.
    EXPECT_EQ(countHeaders(lastRequest(), "Content-Type"),
              c.want.empty() ? 0 : 1);
  }
}

// A GET without a body must not announce one, neither by a length nor by a transfer encoding.
TEST_F(HTTPActionTest, GetWithoutBodySendsNoBodyHeaders) {
  ASSERT_EQ(outcome(send({{"url", server_.URL("/echo")}})), "ok");
  TestRequest req = lastRequest();
  EXPECT_EQ(wireHeader(req, "Content-Type"), "");
  EXPECT_EQ(wireHeader(req, "Content-Length"), "");
  EXPECT_EQ(wireHeader(req, "Transfer-Encoding"), "");
}

TEST_F(HTTPActionTest, SendsHeadersUnderTheirCanonicalNames) {
  // Only the exact prefix "header_" makes a parameter a header, so "Header_x-not-a-header" is
  // ignored. Unlike an empty content type, an empty value of another header is sent, as X-Empty
  // shows.
  ASSERT_EQ(outcome(send({{"url", server_.URL("/echo")},
                          {"header_x-request-id", "abc-123"},
                          {"header_ACCEPT", "text/plain"},
                          {"header_user-agent", "plan-runner"},
                          {"header_x_under_score", "u"},
                          {"header_X-Empty", ""},
                          {"Header_x-not-a-header", "ignored"}})),
            "ok");
  TestRequest req = lastRequest();
  EXPECT_EQ(wireHeader(req, "X-Request-Id"), "X-Request-Id: abc-123");
  EXPECT_EQ(wireHeader(req, "Accept"), "Accept: text/plain");
  // libcurl sends an Accept header of its own unless it is given one, so the count shows that the
  // plan's header replaced it.
  EXPECT_EQ(countHeaders(req, "Accept"), 1);
  EXPECT_EQ(wireHeader(req, "User-Agent"), "User-Agent: plan-runner");
  // An underscore does not start a new word: only the first letter is raised here.
  EXPECT_EQ(wireHeader(req, "X_under_score"), "X_under_score: u");
  EXPECT_EQ(wireHeader(req, "X-Empty"), "X-Empty: ");
  EXPECT_EQ(wireHeader(req, "X-Not-A-Header"), "");
}

// A length or host of the caller's own would contradict the request as sent.
TEST_F(HTTPActionTest, WritesLengthAndHostFromTheRequestItself) {
  // With a length of 0 on the wire, the server would take "xyz" for the start of another request.
  // All three headers are therefore dropped: the length comes from the 3 bytes of the body and the
  // host from the URL.
  ASSERT_EQ(outcome(send({{"url", server_.URL("/echo")},
                          {"body", "xyz"},
                          {"header_content-length", "0"},
                          {"header_transfer-encoding", "chunked"},
                          {"header_host", "elsewhere.example"}})),
            "ok");
  TestRequest req = lastRequest();
  EXPECT_EQ(req.body(), "xyz");
  EXPECT_EQ(wireHeader(req, "Content-Length"), "Content-Length: 3");
  EXPECT_EQ(wireHeader(req, "Transfer-Encoding"), "");
  EXPECT_EQ(wireHeader(req, "Host"),
            "Host: 127.0.0.1:" + std::to_string(server_.port()));
}

TEST(CanonicalHeaderKey, CapitalisesWordsOfValidNames) {
  struct Case {
    std::string in, want;
  };

  // The first letter and each letter after a hyphen are raised and the others lowered, so
  // "X-REQUEST-ID" becomes "X-Request-Id". A name with a character that header names may not
  // contain, such as a space, a colon or a byte beyond ASCII, comes back unchanged, and so does
  // the empty one.
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"X-REQUEST-ID", "X-Request-Id"},
      {"x--y", "X--Y"},
      {"-lead", "-Lead"},
      {"etag", "Etag"},
      {"x_y-z1", "X_y-Z1"},
      {"bad name", "bad name"},
      {"bad:name", "bad:name"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonicalHeaderKey(c.in), c.want);
  }
}

TEST_F(HTTPActionTest, RejectsHeadersThatCannotBeSent) {
  const std::string url = server_.URL("/echo");

  struct Case {
    StringMap params;
    std::string want;
  };

  const std::string prefix = "http: request failed: GET \"" + url + "\": ";
  // A line break inside a value would begin a new header line, here "Injected: 1", and a zero byte
  // would end a C string early. A parameter named just "header_" has an empty name and is refused
  // like a malformed one.
  const Case cases[] = {
      {{{"header_bad name", "v"}},
       prefix + "invalid header field name \"bad name\""},
      {{{"header_", "v"}}, prefix + "invalid header field name \"\""},
      {{{"header_X-Evil", "a\r\nInjected: 1"}},
       prefix + "invalid header field value for \"X-Evil\""},
      {{{"header_X-Nul", std::string("a\0b", 3)}},
       prefix + "invalid header field value for \"X-Nul\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    StringMap params = c.params;
    params["url"] = url;
    EXPECT_EQ(outcome(send(params)), c.want);
  }
  // The server has seen nothing, so the headers are checked before the request goes out.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HTTPActionTest, StatusesFromFourHundredFail) {
  // want_out is compared only when the request succeeds, so the failing cases leave it empty.
  struct Case {
    std::string target, want;
    StringMap want_out;
  };

  // 399 and 400 mark the border between success and failure. A redirect status without a Location
  // header has nowhere to lead and counts as the final answer. A failure carries the status and
  // the body in its message.
  const Case cases[] = {
      {"/status/204", "ok", {{"status_code", "204"}, {"stdout", ""}}},
      {"/status/202",
       "ok",
       {{"status_code", "202"}, {"stdout", "status body"}}},
      {"/status/399",
       "ok",
       {{"status_code", "399"}, {"stdout", "status body"}}},
      {"/no-location",
       "ok",
       {{"status_code", "302"}, {"stdout", "nowhere to go"}}},
      {"/status/400", "http: 400 status body", {}},
      {"/status/404", "http: 404 not found", {}},
      {"/status/500", "http: 500 boom", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Expected<StringMap> out = send({{"url", server_.URL(c.target)}});
    ASSERT_EQ(outcome(out), c.want);
    if (out.ok()) {
      EXPECT_EQ(*out, c.want_out);
    }
  }
}

TEST_F(HTTPActionTest, FollowsRedirectsByTheirStatus) {
  struct Case {
    std::string method, target, want_method, want_body;
  };

  const std::string body = R"({"k":"v"})";
  // After 301, 302 and 303 a POST goes on as a GET without its body, and so does a PUT after 303,
  // while a HEAD stays a HEAD. 307 and 308 repeat the method and the body.
  const Case cases[] = {
      {"POST", "/redirect/301", "GET", ""},
      {"POST", "/redirect/302", "GET", ""},
      {"POST", "/redirect/303", "GET", ""},
      {"PUT", "/redirect/303", "GET", ""},
      {"HEAD", "/redirect/301", "HEAD", ""},
      {"GET", "/redirect/302", "GET", ""},
      {"POST", "/redirect/307", "POST", body},
      {"PUT", "/redirect/308", "PUT", body},
      {"GET", "/relative", "GET", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The server keeps the requests of all cases, so each case counts from here. Two more must
    // arrive: the first request and the one after the redirect.
    size_t before = server_.Requests().size();
    StringMap params = {{"url", server_.URL(c.target)}, {"method", c.method}};
    if (c.method != "GET" && c.method != "HEAD") {
      params["body"] = body;
    }
    Expected<StringMap> out = send(params);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->at("status_code"), "200");
    // /echo returns what it received, so the output equals the body of the second request; a HEAD
    // answer has none to show.
    EXPECT_EQ(out->at("stdout"), c.method == "HEAD" ? "" : c.want_body);
    std::vector<TestRequest> all = server_.Requests();
    ASSERT_EQ(all.size(), before + 2);
    const TestRequest& last = all.back();
    EXPECT_EQ(last.target(), "/echo");
    EXPECT_EQ(last.method_string(), c.want_method);
    EXPECT_EQ(last.body(), c.want_body);
    // A repeated body must keep its content type; the default set for the first request has to
    // travel along.
    if (!c.want_body.empty()) {
      EXPECT_EQ(wireHeader(last, "Content-Type"),
                "Content-Type: application/json");
    }
  }
}

TEST_F(HTTPActionTest, StopsAfterTenRedirects) {
  // Ten redirects are still followed: /chain/10 down to /chain/0 makes 11 requests.
  Expected<StringMap> out = send({{"url", server_.URL("/chain/10")}});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->at("stdout"), "done");
  EXPECT_EQ(server_.Requests().size(), 11u);

  // The requests run from /chain/11 to /chain/1, again 11 in all. The answer of /chain/1 would be
  // the eleventh redirect, so the message names that URL and /chain/0 is not requested.
  EXPECT_EQ(outcome(send({{"url", server_.URL("/chain/11")}})),
            "http: request failed: GET \"" + server_.URL("/chain/1") +
                "\": stopped after 10 redirects");
  EXPECT_EQ(server_.Requests().size(), 22u);

  // A redirect to itself is stopped by the same count, after 11 more requests.
  EXPECT_EQ(outcome(send({{"url", server_.URL("/loop")}})),
            "http: request failed: GET \"" + server_.URL("/loop") +
                "\": stopped after 10 redirects");
  EXPECT_EQ(server_.Requests().size(), 33u);
}

TEST_F(HTTPActionTest, RefusesRedirectsToOtherSchemes) {
  struct Case {
    std::string target, want;
  };

  // The message names the address the redirect led to, not the URL of the plan. The file case also
  // makes sure that a server cannot point the action at a file on the local machine.
  const Case cases[] = {
      {"/to-ftp",
       "http: request failed: GET \"ftp://127.0.0.1/file\": unsupported "
       "protocol scheme \"ftp\""},
      {"/to-file",
       "http: request failed: GET \"file:///etc/passwd\": unsupported "
       "protocol scheme \"file\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(outcome(send({{"url", server_.URL(c.target)}})), c.want);
  }
}

TEST_F(HTTPActionTest, FailsClearlyBeforeAndWhileSending) {
  // This URL serves two purposes: by itself it gives a connection error, and with a bad method it
  // shows that the method is checked before any connection is tried.
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
  // The server speaks plain HTTP on this port, so the TLS handshake fails.
  const std::string tls =
      "https://127.0.0.1:" + std::to_string(server_.port()) + "/echo";

  struct Case {
    StringMap params;
    std::string want;  // the whole message, or its start when ending in "…"
  };

  // Cases ending in "…" leave open the rest of the message, where the wording comes from a library
  // or the system. A URL without a scheme parses, but is then refused for its empty scheme. In the
  // method's error the line break appears escaped, so the message stays on one line.
  const Case cases[] = {
      {{}, "http: url is required"},
      {{{"url", ""}, {"method", "POST"}}, "http: url is required"},
      {{{"url", "ftp://127.0.0.1/x"}},
       "http: request failed: GET \"ftp://127.0.0.1/x\": unsupported protocol "
       "scheme \"ftp\""},
      {{{"url", "127.0.0.1/x"}},
       "http: request failed: GET \"127.0.0.1/x\": unsupported protocol "
       "scheme \"\""},
      {{{"url", "http://[::1"}},
       "http: failed to create request: parse \"http://[::1\": …"},
      {{{"url", "http://127.0.0.1:99999/"}},
       "http: failed to create request: parse \"http://127.0.0.1:99999/\": …"},
      {{{"url", "http://exa mple/"}},
       "http: failed to create request: parse \"http://exa mple/\": …"},
      {{{"url", refused}, {"method", "BAD METHOD"}},
       "http: failed to create request: invalid method \"BAD METHOD\""},
      {{{"url", refused}, {"method", "GET\r\n"}},
       "http: failed to create request: invalid method \"GET\\r\\n\""},
      {{{"url", refused}}, "http: request failed: GET \"" + refused + "\": …"},
      {{{"url", tls}}, "http: request failed: GET \"" + tls + "\": …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string got = outcome(send(c.params));
    if (c.want.ends_with("…")) {
      // The character "…" takes three bytes in UTF-8, hence the 3.
      std::string start = c.want.substr(0, c.want.size() - 3);
      // With position 0, rfind looks only at the start of the string: it gives 0 when got begins
      // with start and npos otherwise.
      EXPECT_EQ(got.rfind(start, 0), 0u) << got;
      // Something must follow the fixed start, so an error without a reason fails the test.
      EXPECT_GT(got.size(), start.size()) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(HTTPActionTest, TimeLimitCoversTheWholeExchange) {
  std::unique_ptr<HTTPAction> quick = actionWithin(300ms);

  struct Case {
    std::string target, want_start;
  };

  // For the slow chain the expected start ends before the URL, because the hop at which the time
  // runs out depends on the machine. The wording changes from "request failed" to "failed to read
  // response" once the headers have arrived.
  const Case cases[] = {
      // No answer in time.
      {"/slow", "http: request failed: GET \"" + server_.URL("/slow") + "\": "},
      // Each hop is quick, all five together are not.
      {"/slowchain/5", "http: request failed: GET \""},
      // The headers arrive, the rest of the body never does.
      {"/partial", "http: failed to read response: GET \"" +
                       server_.URL("/partial") + "\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The steady clock does not jump when the system time is set, so the measured time can be
    // trusted.
    auto start = std::chrono::steady_clock::now();
    std::string got = outcome(quick->Execute({{"url", server_.URL(c.target)}}));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.rfind(c.want_start, 0), 0u) << got;
    EXPECT_NE(got.find("timed out"), std::string::npos) << got;
    // Ten times the limit leaves room for a slow machine, yet stays far below the 10 s of the
    // fixture's own action.
    EXPECT_LT(took, 3s);
  }
}

// An endless body is cut off at the limit, long before the time limit.
TEST_F(HTTPActionTest, BodiesPastTheLimitFailToRead) {
  std::unique_ptr<HTTPAction> small = actionWithin(10s, 1000);

  struct Case {
    StringMap params;
    std::string want;
  };

  const std::string echo = server_.URL("/echo");
  const std::string endless = server_.URL("/endless");
  const std::string too_large = ": response body larger than 1000 bytes";
  // The server echoes the body, so the size sent is the size that comes back: 1000 bytes are just
  // allowed, 1001 are too many.
  const Case cases[] = {
      {{{"url", echo}, {"method", "POST"}, {"body", std::string(1000, 'a')}},
       "ok"},
      {{{"url", echo}, {"method", "POST"}, {"body", std::string(1001, 'a')}},
       "http: failed to read response: POST \"" + echo + "\"" + too_large},
      {{{"url", endless}},
       "http: failed to read response: GET \"" + endless + "\"" + too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Expected<StringMap> got = small->Execute(c.params);
    EXPECT_EQ(outcome(got), c.want);
    if (got.ok()) {
      EXPECT_EQ(got->at("stdout"), c.params.at("body"));
    }
  }
}

// Uses the fixture's action, which is built without a body limit of its own. 16 times 1024 times
// 1024 gives the 16777216 bytes in the message.
TEST_F(HTTPActionTest, BodiesAreLimitedToSixteenMebibytesByDefault) {
  const std::string endless = server_.URL("/endless");
  EXPECT_EQ(outcome(send({{"url", endless}})),
            "http: failed to read response: GET \"" + endless +
                "\": response body larger than 16777216 bytes");
}

// The requests run one after another, so a connection that is kept open after each answer can
// carry all three.
TEST_F(HTTPActionTest, ReusesConnections) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(outcome(send({{"url", server_.URL("/echo")}})), "ok");
  }
  EXPECT_EQ(server_.Requests().size(), 3u);
  EXPECT_EQ(server_.Connections(), 1);
}

// The cookie is set for Path=/, so a client that stored it would send it along to /echo. A plan's
// request must not depend on the ones before it.
TEST_F(HTTPActionTest, KeepsNoCookies) {
  ASSERT_EQ(outcome(send({{"url", server_.URL("/cookie")}})), "ok");
  ASSERT_EQ(outcome(send({{"url", server_.URL("/echo")}})), "ok");
  EXPECT_EQ(wireHeader(lastRequest(), "Cookie"), "");
}

TEST_F(HTTPActionTest, ServesSeveralThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 10;
  std::vector<std::thread> threads;
  // Has its full size before the threads start, and each thread writes only to its own element, so
  // no lock is needed.
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable is captured by value, since it changes while the thread is already
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        // Each body occurs only once, so an answer handed to the wrong thread would be noticed.
        std::string body =
            "thread " + std::to_string(t) + " request " + std::to_string(i);
        Expected<StringMap> out =
            action_->Execute({{"url", server_.URL("/echo")},
                              {"method", "POST"},
                              {"body", body}});
        good[t] += out.ok() && out->at("stdout") == body ? 1 : 0;
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  // Read only after all threads have been joined, so the counts are final.
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(good[t], kRequests) << "thread " << t;
  }
  EXPECT_EQ(server_.Requests().size(), size_t{kThreads * kRequests});
}

TEST_F(HTTPActionTest, TakesTheProxyFromTheEnvironment) {
  // The test server plays the proxy. The host api.example does not have to exist, because the
  // client leaves reaching it to the proxy.
  ScopedEnv proxy("http_proxy", server_.URL("/"));
  Expected<StringMap> out =
      send({{"url", "http://api.example/echo"}, {"body", "via proxy"}});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->at("stdout"), "via proxy");
  // A proxy receives the full URL as the target, and pathOf takes it apart again so that route can
  // answer.
  EXPECT_EQ(lastRequest().target(), "http://api.example/echo");
}

// Covers headers with credentials, a custom header and harmless ones. The values differ from what
// a client would send by default, so planHeadersOf can tell them apart.
const StringMap kPlanHeaders = {{"header_authorization", "Bearer t0ken"},
                                {"header_cookie", "a=b"},
                                {"header_x-api-key", "k3y"},
                                {"header_proxy-authorization", "Basic cHc="},
                                {"header_X-Trace", "kept"},
                                {"header_accept", "application/json"},
                                {"header_accept-language", "de"},
                                {"header_content-type", "text/plain"},
                                {"header_user-agent", "plan-agent"}};

// The headers of kPlanHeaders that reached the server with req, by name.
std::vector<std::string> planHeadersOf(const TestRequest& req) {
  std::vector<std::string> got;
  for (const auto& [param, value] : kPlanHeaders) {
    // The 7 is the length of "header_". The rest is brought to the form in which it appears on the
    // wire.
    std::string name = canonicalHeaderKey(param.substr(7));
    // Name and value must both match, so a default of the client under the same name does not
    // count as the plan's header.
    if (wireHeader(req, name) == name + ": " + value) {
      got.push_back(name);
    }
  }
  // Sorting makes the result independent of the map's order; kAllPlanHeaders and kCrossOrigin must
  // therefore be kept in alphabetical order.
  std::sort(got.begin(), got.end());
  return got;
}

const std::vector<std::string> kAllPlanHeaders = {
    "Accept",       "Accept-Language", "Authorization",
    "Content-Type", "Cookie",          "Proxy-Authorization",
    "User-Agent",   "X-Api-Key",       "X-Trace"};
const std::vector<std::string> kCrossOrigin = {"Accept", "Accept-Language",
                                               "Content-Type", "User-Agent"};

// Within the origin every header of the plan follows a redirect; to another
// host, a subdomain included, only the four harmless ones do.
TEST_F(HTTPActionTest, KeepsHeadersWithTheirOriginOnRedirect) {
  // Through the proxy every host name leads to the one test server, so a change of host can be
  // tested without real names.
  ScopedEnv proxy("http_proxy", server_.URL("/"));

  struct Case {
    std::string target;
    std::vector<std::string> second;
  };

  // The location of /redirect/302 is just a path, so that case stays on api.example and keeps all
  // nine headers.
  const Case cases[] = {{"/to-other-host", kCrossOrigin},
                        {"/to-subdomain", kCrossOrigin},
                        {"/redirect/302", kAllPlanHeaders}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    StringMap params = kPlanHeaders;
    params["url"] = "http://api.example" + c.target;
    ASSERT_EQ(outcome(send(params)), "ok");
    std::vector<TestRequest> all = server_.Requests();
    ASSERT_GE(all.size(), 2u);
    // The server keeps the requests of earlier cases, so only the last two belong to this one: the
    // first request, which has all the headers, and the redirected one.
    EXPECT_EQ(planHeadersOf(all[all.size() - 2]), kAllPlanHeaders);
    EXPECT_EQ(planHeadersOf(all.back()), c.second);
  }
}

TEST_F(HTTPActionTest, KeepsHeadersWithTheirPortOnRedirect) {
  TestServer other(route);
  StringMap params = kPlanHeaders;
  params["url"] = server_.URL("/to-port/" + std::to_string(other.port()));
  params["body"] = "hello";
  Expected<StringMap> out = send(params);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->at("stdout"), "hello");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(planHeadersOf(other.Requests()[0]), kCrossOrigin);
}

// Goes through the registry, as opposed to the actions built by hand above, to show that the
// registered one can send too.
TEST_F(HTTPActionTest, RegisteredActionSendsRequests) {
  Expected<const Action*> registered = Get("http");
  ASSERT_TRUE(registered.ok());
  Expected<StringMap> out =
      (*registered)->Execute({{"url", server_.URL("/status/204")}});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->at("status_code"), "204");
}

// Requests limited to public addresses: the address is checked on each
// socket, so a name that resolves to loopback and a redirect hop are caught.
class PublicOnlyTest : public HTTPActionTest {
 protected:
  // Uses Send with Reach::kPublic, where the inherited send goes through Execute and has no such
  // limit.
  Expected<StringMap> sendPublic(const std::string& url) {
    return action_->Send({{"url", url}}, Reach::kPublic);
  }
};

TEST_F(PublicOnlyTest, RefusesLoopbackByAddressAndByName) {
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    SCOPED_TRACE(host);
    const std::string url =
        "http://" + host + ":" + std::to_string(server_.port()) + "/echo";
    std::string got = outcome(sendPublic(url));
    // The address between the two checked parts is left open, because "localhost" may resolve to
    // an IPv4 or an IPv6 address.
    EXPECT_TRUE(got.starts_with("http: request failed: GET \"" + url +
                                "\": request to "))
        << got;
    EXPECT_NE(got.find(" refused: loopback address, and a tool caller's "
                       "value chose the host (mcp --allow-private-hosts "
                       "allows this)"),
              std::string::npos)
        << got;
  }
  EXPECT_EQ(server_.Requests().size(), 0u);
  // The same action reaches the same server without the limit, so the refusals above come from the
  // limit and not from a server that is down.
  EXPECT_EQ(outcome(send({{"url", server_.URL("/echo")}})), "ok");
}

// The first server stands for a public host here: its rule refuses only the
// second server's port, wherever a redirect leads.
std::string refusePort(const sockaddr* sa) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  // The port is read only once the family is known to be IPv4, and it is stored in network byte
  // order. An empty result lets the connection go ahead.
  return sa->sa_family == AF_INET && ntohs(in->sin_port) == refused_port
             ? "loopback address"
             : "";
}

TEST_F(PublicOnlyTest, ChecksEveryRedirectHop) {
  TestServer inner(route);
  // refusePort reads this global, so it must be set before the first request.
  refused_port = inner.port();
  HTTPAction action(std::make_unique<HTTPClient>(10s, kMaxBodyBytes,
                                                 kCurlLibrary, refusePort));
  // The redirect leads to the second server once by address and once by name. Both must end in a
  // message with the resolved address 127.0.0.1.
  for (const char* via : {"/to-port/", "/to-localhost/"}) {
    SCOPED_TRACE(via);
    const std::string url = server_.URL(via + std::to_string(inner.port()));
    std::string got =
        outcome(action.Send({{"url", url}, {"body", "x"}}, Reach::kPublic));
    EXPECT_NE(got.find(":" + std::to_string(inner.port()) +
                       "/echo\": request to 127.0.0.1 refused: loopback"),
              std::string::npos)
        << got;
  }
  // The second server got nothing, while the first one saw the opening request of each round: the
  // refusal comes at the second hop, before anything is sent there.
  EXPECT_EQ(inner.Requests().size(), 0u);
  EXPECT_EQ(server_.Requests().size(), 2u);
}

// A proxy would be the only address checked, so a limited request goes
// straight to its host.
TEST_F(PublicOnlyTest, UsesNoProxy) {
  ScopedEnv proxy("http_proxy", server_.URL("/"));
  // Without the limit the request goes through the proxy, which answers for the invented host.
  EXPECT_EQ(outcome(send({{"url", "http://api.example/echo"}})), "ok");
  // With the limit the client has to look up api.example itself, and names under .example do not
  // resolve. The count of one request confirms that the proxy was not asked.
  EXPECT_NE(outcome(sendPublic("http://api.example/echo")), "ok");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST(RefusedKind, NamesPrivateAddressesOnly) {
  struct Case {
    std::string address, kind;
  };

  const Case cases[] = {
      {"127.0.0.1", "loopback address"},
      {"127.255.0.9", "loopback address"},
      {"10.1.2.3", "private address"},
      {"172.16.0.1", "private address"},
      {"172.31.255.255", "private address"},
      {"172.32.0.1", ""},
      {"192.168.1.1", "private address"},
      {"169.254.169.254", "cloud metadata address"},
      {"169.254.1.1", "link-local address"},
      {"0.0.0.0", "unspecified address"},
      {"0.1.2.3", "unspecified address"},
      {"8.8.8.8", ""},
      {"93.184.216.34", ""},
      {"::1", "loopback address"},
      {"::", "unspecified address"},
      {"fc00::1", "private address"},
      {"fdff::1", "private address"},
      {"fd00:ec2::254", "cloud metadata address"},
      {"fe80::1", "link-local address"},
      {"febf::1", "link-local address"},
      {"fec0::1", ""},
      {"::ffff:127.0.0.1", "loopback address"},
      {"::ffff:169.254.169.254", "cloud metadata address"},
      {"::ffff:8.8.8.8", ""},
      {"2001:4860:4860::8888", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // sockaddr_storage is large enough and suitably aligned for both address families, and it
    // starts zeroed.
    sockaddr_storage ss{};
    // Only IPv6 addresses contain a colon, so it decides the family.
    if (c.address.find(':') == std::string::npos) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      // inet_pton returns 1 only for a valid address, so a typing error in the table stops the
      // test instead of checking an all-zero address.
      ASSERT_EQ(inet_pton(AF_INET, c.address.c_str(), &in->sin_addr), 1);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address.c_str(), &in6->sin6_addr), 1);
    }
    EXPECT_EQ(refusedKind(reinterpret_cast<const sockaddr*>(&ss)), c.kind);
  }
}

TEST(HTTPLoading, LibcurlIsNotLoadedAtStart) {
  // The other tests load the library into this same process, so looking for it only here would
  // make the result depend on their order.
  EXPECT_FALSE(kCurlLoadedAtStart);
}

TEST(HTTPLoading, MissingLibraryFailsTheRequest) {
  // The action can be built although the library does not exist; the failure comes back as an
  // ordinary error of the request. What follows the last colon is left open, since the loader's
  // wording varies between systems.
  HTTPAction action(std::make_unique<HTTPClient>(1s, kMaxBodyBytes,
                                                 "libfq-no-such-curl.so.0"));
  std::string got = outcome(action.Execute({{"url", "http://127.0.0.1:9/"}}));
  EXPECT_EQ(got.rfind("http: request failed: cannot load "
                      "libfq-no-such-curl.so.0: ",
                      0),
            0u)
      << got;
}

}  // namespace
}  // namespace fq::action
