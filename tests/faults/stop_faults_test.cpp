// Stops by signal that come while a step waits on an HTTP server that never
// answers, and the SSE server's answer to a POST whose run a stop cut short.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "action/test_http_server.h"
#include "faults/interrupt_fixture.h"
#include "support/free_port.h"

namespace fq::e2e {
namespace {

namespace fs = std::filesystem;
using action::testing::TestResponse;
using action::testing::TestServer;

constexpr char kSilent[] = "/silent";

struct Signal {
  int sig;
  std::string name;
};

const Signal kSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};

// A plan whose second step waits on url, as an HTTP step or as an action
// step calling the "http" action.
std::string waitingPlan(bool action_step, const std::string& url) {
  std::string call = action_step ? "    action: http\n    with:\n      url: "
                                 : "    http:\n      url: ";
  return "name: waiting\nsteps:\n  - id: first\n    run: echo first\n"
         "  - id: call\n" +
         call + url + "\n  - id: never\n    run: touch never\n";
}

const char kRunCall[] =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":)"
    R"({"name":"plan.run","arguments":{"file":"plan.yaml"}}})"
    "\n";

class StopDuringRequest : public Interrupted {
 protected:
  // Waits, within the bound, until the server has received a request.
  bool AwaitRequest(const TestServer& server) {
    return test::eventually([&] { return !server.Requests().empty(); }, kBound);
  }

  // Runs the plan from the command line or through the stdio server, stops
  // it by sig once its request is under way, and returns what the program
  // printed; the program must end by that signal.
  std::string RunStopped(bool stdio, const TestServer& server, int sig) {
    int in[2] = {-1, -1};
    if (stdio) {
      EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    }
    pid_t fq =
        stdio ? Start({"mcp"}, in[0]) : Start({"--json", "run", "plan.yaml"});
    if (stdio) {
      close(in[0]);
      EXPECT_EQ(write(in[1], kRunCall, sizeof kRunCall - 1),
                static_cast<ssize_t>(sizeof kRunCall - 1));
    }
    EXPECT_TRUE(AwaitRequest(server));
    kill(fq, sig);
    // The bound is far below the client's time-out: the request was cut
    // short, not waited out.
    int status = Finish(fq);
    if (stdio) {
      close(in[1]);
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(Read(root_ / "stderr"), "");
    return Read(root_ / "stdout");
  }
};

// The result the program printed: the command line's JSON, or the result
// text inside the stdio server's answer to request 7.
nlohmann::json printedResult(bool stdio, const std::string& out) {
  nlohmann::json printed = nlohmann::json::parse(out, nullptr, false);
  if (!stdio || !printed.is_object()) {
    return printed;
  }
  EXPECT_EQ(printed["id"], 7);
  std::string text = printed["result"]["content"][0].value("text", "");
  return nlohmann::json::parse(text, nullptr, false);
}

TEST_F(StopDuringRequest, FailsTheStepSkipsTheRestAndEndsBySignal) {
  for (bool stdio : {false, true}) {
    for (bool action_step : {false, true}) {
      for (const Signal& s : kSignals) {
        SCOPED_TRACE(std::string(stdio ? "stdio server" : "command line") +
                     (action_step ? ", action step, " : ", HTTP step, ") +
                     s.name);
        TestServer server([](const auto&) { return TestResponse(); }, "",
                          kSilent);
        const std::string url = server.URL(kSilent);
        Write("plan.yaml", waitingPlan(action_step, url));
        std::string out = RunStopped(stdio, server, s.sig);

        nlohmann::json rec = Record();
        ASSERT_TRUE(rec.is_object()) << out;
        EXPECT_EQ(printedResult(stdio, out), rec) << out;
        EXPECT_EQ(rec["success"], false);
        EXPECT_EQ(rec["failed_step_id"], "call");
        EXPECT_EQ(rec["steps"][0]["status"], "success");
        EXPECT_EQ(rec["steps"][1]["status"], "failed");
        EXPECT_EQ(rec["steps"][1]["stderr_ref"],
                  "http: request failed: GET \"" + url + "\": interrupted by " +
                      s.name);
        EXPECT_EQ(rec["steps"][2], nlohmann::json::parse(
                                       R"({"id":"never","status":"skipped"})"));
        EXPECT_FALSE(fs::exists(work_ / "never"));
        fs::remove_all(work_ / ".farrowquill");
      }
    }
  }
}

// The reply's body: what follows the blank line after its head.
std::string replyBody(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

TEST_F(Interrupted, SSEServerAnswersThePostOfAnInterruptedRun) {
  // Megabytes of output make the answer long to encode and to write, so a
  // server that ended as soon as the run did would cut it off.
  Write("plan.yaml", R"(name: long
steps:
  - id: wait
    run: head -c 8000000 /dev/zero | tr '\0' x; echo $$ > sh.pid; sleep 30
  - id: never
    run: touch never
)");
  for (const Signal& s : kSignals) {
    SCOPED_TRACE(s.name);
    const uint16_t port = test::freePort();
    pid_t fq =
        Start({"mcp", "--transport", "sse", "--port", std::to_string(port)});
    std::string reply;
    std::thread poster([&] {
      reply = post(port, R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                         R"("params":{"name":"plan.run",)"
                         R"("arguments":{"file":"plan.yaml"}}})");
    });
    pid_t sh = AwaitPid("sh.pid");
    kill(fq, s.sig);
    int status = Finish(fq);
    poster.join();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == s.sig) << status;
    EXPECT_TRUE(AwaitGone(sh));

    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"))
        << reply.substr(0, 200);
    nlohmann::json resp =
        nlohmann::json::parse(replyBody(reply), nullptr, false);
    ASSERT_TRUE(resp.is_object()) << reply.size() << " bytes of reply";
    EXPECT_EQ(resp["id"], 1);
    nlohmann::json result = nlohmann::json::parse(
        resp["result"]["content"][0].value("text", ""), nullptr, false);
    EXPECT_EQ(result, Record());
    EXPECT_EQ(result["steps"][0]["status"], "failed");
    EXPECT_EQ(result["steps"][0]["exit_code"], 128 + s.sig);
    EXPECT_EQ(result["steps"][1]["status"], "skipped");
    fs::remove_all(work_ / ".farrowquill");
    fs::remove(work_ / "sh.pid");
  }
}

}  // namespace
}  // namespace fq::e2e
