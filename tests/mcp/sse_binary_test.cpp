// `farrowquill mcp --transport sse` as a process: its log lines on standard
// error and its exit when it cannot listen.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_client.h"
#include "support/eventually.h"
#include "support/free_port.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the server
// inherits the environment of the test.
extern char** environ;

namespace {

using fq::mcp::sse_client::Conn;
using fq::mcp::sse_client::httpRequest;

// The trailing space belongs to the stamp, so the text to compare can follow directly, as in
// "2026/12/16 11:40:20 [FarrowQuill] ".
constexpr char kStamp[] = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// A port bound on 127.0.0.1 while this object lives.
class HeldPort {
 public:
  HeldPort() : held_(fq::test::listenOnLoopback(1)) {}

  ~HeldPort() {
    if (held_.fd >= 0) {
      close(held_.fd);
    }
  }

  // A copy would close the same descriptor a second time.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  uint16_t port() const { return held_.port; }

 private:
  fq::test::Listener held_;
};

// The server process with its standard error on a pipe; killed, if still
// running, when the test ends.
class ServerProcess {
 public:
  // A constructor cannot return a failure, so on every failing path pid_ is left at -1 and the
  // tests have to check started() before they go on.
  explicit ServerProcess(const std::string& port) {
    const char* bin = getenv("FQ_BIN");
    int pipe_fds[2];
    // Both ends are marked close-on-exec. The child keeps only the copy that dup2 makes as its
    // standard error, because dup2 does not carry the mark over.
    if (bin == nullptr || pipe2(pipe_fds, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    std::vector<std::string> args = {bin,   "mcp",    "--transport",
                                     "sse", "--port", port};
    // These pointers lead into the strings of args, so args must not change or go away before the
    // spawn. posix_spawn finds the end of the list by its null pointer.
    std::vector<char*> argv;
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin, &actions, nullptr, argv.data(), environ) != 0) {
      // After a failed spawn the content of pid_ is not defined, so it is set back by hand.
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this end open, the pipe would never report its end, and NextLine would
    // wait out its ten seconds after the server had exited.
    close(pipe_fds[1]);
    err_fd_ = pipe_fds[0];
  }

  ~ServerProcess() {
    // The test for a positive pid matters: kill with -1 would signal every process the user may
    // signal. The waitpid afterwards reaps the child, so no zombie stays behind.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) {
      close(err_fd_);
    }
  }

  bool started() const { return pid_ > 0; }

  // The next line of standard error without its line feed; "" after ten
  // seconds without one or at its end.
  std::string NextLine() {
    // One deadline covers the whole line, so output that arrives in small pieces cannot stretch
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t eol;
    while ((eol = pending_.find('\n')) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{err_fd_, POLLIN, 0};
      char buf[4096];
      ssize_t n = 0;
      // Time-out, poll failure, end of file and read failure all end in the same empty answer.
      // Whatever came without a line feed stays in pending_.
      if (left.count() <= 0 ||
          poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
          (n = read(err_fd_, buf, sizeof buf)) <= 0) {
        return "";
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
    std::string line = pending_.substr(0, eol);
    // One read may bring several lines, so the rest is kept for the next call.
    pending_.erase(0, eol + 1);
    return line;
  }

  // The exit status, waiting at most ten seconds; -1 if it does not exit.
  int ExitStatus() {
    int status = 0;
    if (!fq::test::eventually(
            [&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
      return -1;
    }
    // The child has been reaped and its number may be given to another process, so the destructor
    // must not signal it any more.
    pid_ = -1;
    // A server ended by a signal has no exit status and also counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string pending_;
};

// The message is itself part of a regular expression that must match the entire line, so callers
// escape dots and the like.
void expectLogLine(const std::string& line, const std::string& message) {
  EXPECT_TRUE(std::regex_match(
      line, std::regex(std::string(kStamp) + R"(\[FarrowQuill\] )" + message)))
      << line;
}

class SSEProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("FQ_BIN") == nullptr) {
      GTEST_SKIP() << "FQ_BIN does not name the built program (run by ctest)";
    }
  }
};

TEST_F(SSEProcess, ListeningLineShowsThePortAsGiven) {
  ServerProcess server("0");
  ASSERT_TRUE(server.started());
  expectLogLine(server.NextLine(), R"(SSE server listening on 127\.0\.0\.1:0)");
}

TEST_F(SSEProcess, PortInUseEndsTheProcessWithTheReason) {
  HeldPort held;
  ASSERT_NE(held.port(), 0);
  std::string port = std::to_string(held.port());
  ServerProcess server(port);
  ASSERT_TRUE(server.started());
  // This line comes even though the port is taken, since the server writes it before it binds. The
  // reason for the failure follows later.
  expectLogLine(server.NextLine(),
                R"(SSE server listening on 127\.0\.0\.1:)" + port);
  std::string rest;
  // The loop ends when the server exits and closes its end of the pipe, so rest then holds
  // everything it wrote after the first line.
  for (std::string line = server.NextLine(); !line.empty();
       line = server.NextLine()) {
    rest += line + "\n";
  }
  EXPECT_NE(rest.find("listen tcp 127.0.0.1:" + port +
                      ": bind: address already in use"),
            std::string::npos)
      << rest;
  EXPECT_EQ(server.ExitStatus(), 1);
}

TEST_F(SSEProcess, LogsEachStreamOpenedAndClosed) {
  // Port 0 would not do here: the log shows the port as given, so the test would not know where to
  // connect.
  uint16_t port = fq::test::freePort();
  ASSERT_NE(port, 0);
  ServerProcess server(std::to_string(port));
  ASSERT_TRUE(server.started());
  expectLogLine(server.NextLine(),
                R"(SSE server listening on 127\.0\.0\.1:\d+)");
  std::string session;
  {
    // The line is written before the port is bound: retry until it is.
    std::unique_ptr<Conn> stream;
    ASSERT_TRUE(fq::test::eventually([&] {
      stream = std::make_unique<Conn>(port);
      return stream->connected();
    }));
    ASSERT_TRUE(stream->Send(httpRequest("GET", "/sse", port)));
    ASSERT_TRUE(stream->ReadHead().has_value());
    std::string endpoint = stream->ReadChunk().value_or("");
    std::smatch id;
    ASSERT_TRUE(std::regex_match(
        endpoint, id,
        std::regex("event: endpoint\ndata: http://127\\.0\\.0\\.1:" +
                   std::to_string(port) +
                   "/message\\?sessionId=(client-[0-9a-f]{32})\n\n")))
        << endpoint;
    // The match refers into endpoint, which ends with this block, so the id is copied out for the
    // check after it.
    session = id[1];
    expectLogLine(server.NextLine(), "SSE client connected: " + session);
  }
  // Leaving the block destroyed the connection, and the server has to notice that by itself
  // although it had nothing to send.
  expectLogLine(server.NextLine(), "SSE client disconnected: " + session);
}

}  // namespace
