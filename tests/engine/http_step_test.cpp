// HTTP steps against a small server on 127.0.0.1: what is sent in each mode,
// what is recorded, and the errors that stop a run.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine_fixture.h"
#include "support/free_port.h"

namespace fq::engine {
namespace {

namespace fs = std::filesystem;

// Runs a single-threaded HTTP server on a loopback port and points plan steps at it, so that the
// engine's result can be compared with the request that really arrived. The server thread reads
// one request per connection, stores it under a mutex and only then answers, so a test holding its
// result can call requests() without waiting. HTTPStepTest owns the server, and httpStep() fills
// in the url, which is known only once the port is bound. Tests in which nothing may be sent check
// that the stored list is empty.
struct Request {
  std::string method, target, body;
  std::map<std::string, std::vector<std::string>> headers;  // lower-case names
};

// Answers one request per connection: /fail with 500 "boom", everything else
// with 200 and a padded body. Every request is kept for the test to inspect.
class TinyServer {
 public:
  // Googletest's ASSERT macros cannot be used in a constructor, so a failed listen is recorded
  // with ADD_FAILURE. The thread is then never started and listen_fd_ stays -1.
  TinyServer() {
    test::Listener listener = test::listenOnLoopback(8);
    if (listener.fd < 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    listen_fd_ = listener.fd;
    port_ = listener.port;
    // The thread starts last because serve() reads listen_fd_. By now the mutex and the request
    // list, declared after thread_, are constructed too.
    thread_ = std::thread([this] { serve(); });
  }

  // The order matters: shutdown ends the blocked accept4, join waits for the thread, and only then
  // is the descriptor closed. Closing it earlier would free its number for reuse while the thread
  // may still use it. If listening failed, there is no thread to join.
  ~TinyServer() {
    shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
    if (thread_.joinable()) {
      thread_.join();
    }
    close(listen_fd_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Returns a copy made under the lock, so the caller can go through it while the server thread
  // goes on adding requests.
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    // Connections are served one after another, and any accept error ends the loop; the destructor
    // relies on that to stop the thread.
    for (;;) {
      // SOCK_CLOEXEC keeps the connection from being inherited by programs that shell steps start
      // meanwhile.
      int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        return;
      }
      timeval limit{5, 0};  // a stuck client cannot hold the test
      // After five seconds without data read() fails, and handle() returns without storing or
      // answering the request.
      setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      handle(conn);
      close(conn);
    }
  }

  void handle(int conn) {
    std::string data;
    char buf[4096];
    size_t head_end;
    // The head may arrive in several pieces, so reading goes on until the blank line is found. The
    // last read may already contain part of the body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) {
        return;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    Request req = parseHead(data.substr(0, head_end));
    // Without a Content-Length the body is whatever arrived together with the head; nothing more
    // is awaited.
    size_t want = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      want = std::stoul(it->second[0]);
    }
    // The 4 skips the "\r\n\r\n" that ends the head. The loop below then fetches only what is
    // still missing from the announced length.
    req.body = data.substr(head_end + 4);
    while (req.body.size() < want) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) {
        return;
      }
      req.body.append(buf, static_cast<size_t>(n));
    }
    // Must be worked out before req is moved into the list, which may leave its target empty.
    bool fail = req.target == "/fail";
    {
      // Storing comes before answering, so the request is visible to the test by the time the step
      // has its response. The lock is released before the write.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(std::move(req));
    }
    // The padding tells raw from trimmed output: " \t pong \n" has 9 bytes, and "pong" is left
    // after trimming.
    std::string body = fail ? "boom" : " \t pong \n";
    std::string resp = std::string("HTTP/1.1 ") +
                       (fail ? "500 Internal Server Error" : "200 OK") +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
    static_cast<void>(write(conn, resp.data(), resp.size()));
  }

  // Expects the head without its closing blank line, so the last header line has no "\r\n" after
  // it.
  static Request parseHead(const std::string& head) {
    Request req;
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The target lies between the first and the last space. In "POST /ok/prod HTTP/1.1" these are
    // at 4 and 13, so it starts at 5 and is 8 characters long.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // line_end is the end of the line handled last. On the final header find() returns npos,
    // substr() then takes the rest of the text, and the loop ends.
    while (line_end != std::string::npos) {
      size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line = head.substr(start, line_end - start);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& ch : name) {
        // The cast to unsigned char is required, since tolower is undefined for negative values
        // other than EOF.
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      size_t v = line.find_first_not_of(' ', colon + 1);
      // Values are appended, so a header sent twice shows up as two elements and not as the last
      // one. A header without a value is kept as an empty text.
      req.headers[name].push_back(v == std::string::npos ? "" : line.substr(v));
    }
    return req;
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

class HTTPStepTest : public EngineTest {
 protected:
  plan::Step httpStep(std::string id, std::string path,
                      plan::HTTPRequest h = {}) {
    // Any url the caller put into h is replaced, so tests give only a path. The method, headers
    // and body are passed through.
    h.url = server_.url(path);
    return plan::Step{.id = std::move(id), .http = std::move(h)};
  }

  // Googletest builds a new fixture for each test, so each one starts with its own server and an
  // empty request list.
  TinyServer server_;
};

TEST_F(HTTPStepTest, DescribesTheRequestWithoutSendingIt) {
  // Only the url can be resolved here; the header and the body refer to things that do not exist.
  // Describing or blocking the step must therefore not touch them.
  plan::Step s = httpStep("h", "/ok?env=${{inputs.env}}",
                          {.headers = {{"X-Token", "${{inputs.missing}}"}},
                           .body = "${{steps.none.outputs.x}}"});
  s.outputs = StringMap{{"body", "stdout"}};
  const std::string url = server_.url("/ok?env=prod");

  struct Case {
    Mode mode;
    bool destructive;
    StepResult want;
  };

  // No method is given, so "GET" is what gets shown. kExplain describes even the destructive step,
  // while kDryRun and kRun both block it without approval.
  const Case cases[] = {
      {Mode::kExplain,
       true,
       {.id = "h", .status = "explain", .command = "GET " + url}},
      {Mode::kDryRun,
       false,
       {.id = "h",
        .status = "dry-run",
        .command = "GET " + url,
        .dry_run_info = "Would send GET to " + url}},
      {Mode::kDryRun,
       true,
       {.id = "h", .status = "blocked", .command = "GET " + url}},
      {Mode::kRun,
       true,
       {.id = "h", .status = "blocked", .command = "GET " + url}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.want));
    s.destructive = c.destructive;
    Expected<Result> r = execute({s}, c.mode, false, {{"env", "prod"}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(show(r->steps[0]), show(c.want));
    // Placeholders are published in all four cases, including the two blocked ones.
    EXPECT_EQ(ctx_->tmpl_ctx.step_outputs.at("h"),
              (StringMap{{"body", "<h.stdout>"}}));
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HTTPStepTest, SendsTheResolvedRequestAndPublishesTrimmedOutputs) {
  plan::Step s = httpStep("h", "/ok/${{inputs.env}}",
                          {.method = "POST",
                           .headers = {{"content-type", "text/plain"},
                                       {"X-Token", "t-${{inputs.env}}"}},
                           .body = R"({"env":"${{inputs.env}}"})"});
  s.description = "Notify";
  // "headers" is not a source an HTTP step publishes, so "h" is dropped without an error and is
  // missing from the published outputs below.
  s.outputs =
      StringMap{{"body", "stdout"}, {"code", "status_code"}, {"h", "headers"}};
  // The second step shows that the body and the status code are usable in later commands as plain
  // text, giving "pong-200".
  Expected<Result> r = execute(
      {s, plan::Step{.id = "use",
                     .run = "printf '%s-%s' '${{steps.h.outputs.body}}' "
                            "'${{steps.h.outputs.code}}'"}},
      Mode::kRun, false, {{"env", "prod"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(show(untimed(r->steps[0])),
            show({.id = "h",
                  .status = "success",
                  .stdout_ref = " \t pong \n",
                  .description = "Notify",
                  .command = "POST " + server_.url("/ok/prod")}));
  EXPECT_EQ(ctx_->tmpl_ctx.step_outputs.at("h"),
            (StringMap{{"body", "pong"}, {"code", "200"}}));
  EXPECT_EQ(r->steps[1].stdout_ref, "pong-200");
  // The recorded file and stdout_ref keep the padding; only the published output is trimmed.
  EXPECT_EQ(readFile(runDir() + "/steps/h.stdout"), " \t pong \n");
  EXPECT_FALSE(fs::exists(runDir() + "/steps/h.stderr"));

  std::vector<Request> got = server_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/ok/prod");
  EXPECT_EQ(got[0].body, R"({"env":"prod"})");
  // Exactly one value is expected, so the step's own lower-case content-type must not be joined by
  // a second one.
  EXPECT_EQ(got[0].headers["content-type"],
            std::vector<std::string>{"text/plain"});
  EXPECT_EQ(got[0].headers["x-token"], std::vector<std::string>{"t-prod"});
}

// The body is not empty as written, only after its input is put in. That must count as having no
// body, so no content type is sent either, while the method stays PUT.
TEST_F(HTTPStepTest, ABodyResolvingToNothingSendsNoBody) {
  Expected<Result> r = execute(
      {httpStep("h", "/ok", {.method = "PUT", .body = "${{inputs.e}}"})},
      Mode::kRun, false, {{"e", ""}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->steps[0].status, "success");
  std::vector<Request> got = server_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[0].headers.count("content-type"), 0u);
}

TEST_F(HTTPStepTest, AnErrorStatusFailsTheStep) {
  Expected<Result> r =
      execute({httpStep("h", "/fail"), plan::Step{.id = "next", .run = "true"}},
              Mode::kRun);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // There is no process behind an HTTP step, so exit_code stays 0 although the step failed. The
  // status and the response body are reported through stderr_ref instead.
  EXPECT_EQ(show(untimed(r->steps[0])),
            show({.id = "h",
                  .status = "failed",
                  .stderr_ref = "http: 500 boom",
                  .command = "GET " + server_.url("/fail")}));
  EXPECT_EQ(r->steps[1].status, "skipped");
  EXPECT_FALSE(r->success);
  ASSERT_EQ(r->errors.size(), 1u);
  // The message has the same wording as for shell steps, so it says "exit code 0" for a failure;
  // the hint carries the real cause.
  EXPECT_EQ(r->errors[0].message, "step \"h\" failed with exit code 0");
  EXPECT_EQ(r->errors[0].hint, "Check http: 500 boom for details");
  EXPECT_FALSE(fs::exists(runDir() + "/steps/h.stderr"));
}

TEST_F(HTTPStepTest, UnresolvableTextsStopTheRun) {
  const plan::Step producer{
      .id = "a", .run = "echo x", .outputs = StringMap{{"err", "stderr"}}};

  struct Case {
    plan::Step step;
    Mode mode;
    std::string error;
  };

  // The url is part of the shown command and fails even in kExplain. The body and the header are
  // resolved only for sending, so they need kRun. The producer has an entry but no "err" in it,
  // which is why the message names the output and not the step.
  const Case cases[] = {
      {httpStep("h", "/${{inputs.missing}}"), Mode::kExplain,
       "resolving url for step \"h\": unresolved input \"missing\""},
      {httpStep("h", "/ok", {.body = "${{steps.a.outputs.err}}"}), Mode::kRun,
       "resolving body for step \"h\": unresolved output \"err\" on step "
       "\"a\""},
      {httpStep("h", "/ok", {.headers = {{"X-Token", "${{inputs.missing}}"}}}),
       Mode::kRun,
       "resolving header \"X-Token\" for step \"h\": unresolved input "
       "\"missing\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Expected<Result> r = execute({producer, c.step}, c.mode);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The body and header errors come up before a connection is used, so no partly resolved request
  // reaches the server.
  EXPECT_TRUE(server_.requests().empty());
}

// As an action, HTTP takes its request from params, where "header_x-trace" sends a header named
// x-trace. The body is published with its padding, unlike that of an HTTP step, and the result has
// neither a command nor a stdout_ref.
TEST_F(HTTPStepTest, TheHttpActionPublishesItsOutputsUntrimmed) {
  Expected<Result> r = execute(
      {plan::Step{
          .id = "act",
          .action = "http",
          .params = {{"url", server_.url("/ok")},
                     {"method", "DELETE"},
                     {"header_x-trace", "abc"}},
          .outputs = StringMap{{"body", "stdout"}, {"code", "status_code"}}}},
      Mode::kRun);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(show(untimed(r->steps[0])),
            show({.id = "act", .status = "success"}));
  EXPECT_EQ(ctx_->tmpl_ctx.step_outputs.at("act"),
            (StringMap{{"body", " \t pong \n"}, {"code", "200"}}));
  std::vector<Request> got = server_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "DELETE");
  EXPECT_EQ(got[0].headers["x-trace"], std::vector<std::string>{"abc"});
}

}  // namespace
}  // namespace fq::engine
