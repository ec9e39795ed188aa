// `farrowquill mcp --transport sse` as a process under faults: clients that
// leave in the middle of a plan run, 64 streams and 100 tool calls at once,
// the memory it holds once the load is gone, and hostile or slow clients.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/http_client.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using fq::mcp::sse_client::Conn;
using fq::mcp::sse_client::HttpReply;
using fq::mcp::sse_client::httpRequest;
using fq::test::eventually;
using fq::test::freePort;

constexpr int kStreams = 64;
constexpr int kCalls = 100;

std::string toolCall(int id, const std::string& plan, const std::string& n) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"method\":\"tools/call\",\"params\":{\"name\":\"plan.run\","
         "\"arguments\":{\"file\":\"" +
         plan + "\",\"inputs\":{\"n\":\"" + n + "\"}}}}";
}

// The run's result from a tools/call answer; null when it holds none.
nlohmann::json runResult(const std::string& answer, int id) {
  nlohmann::json rpc = nlohmann::json::parse(answer, nullptr, false);
  if (!rpc.is_object() || rpc["id"] != id || !rpc.contains("result")) {
    return nullptr;
  }
  return nlohmann::json::parse(
      rpc["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
}

// The server in a work directory of its own, on a port of its own; killed
// when the test ends. Its log goes to a file: a pipe nobody reads could
// fill and stop it.
class ServerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = getenv("FQ_BIN");
    if (bin == nullptr) {
      GTEST_SKIP() << "FQ_BIN does not name the built program (run by ctest)";
    }
    std::ofstream(dir_ / "sleep.yaml") << "name: sleep\ninputs:\n  n: {}\n"
                                          "steps:\n  - id: nap\n"
                                          "    run: sleep 0.5\n";
    std::ofstream(dir_ / "echo.yaml") << "name: echo\ninputs:\n  n: {}\n"
                                         "steps:\n  - id: say\n"
                                         "    run: echo ${{inputs.n}}\n";
    port_ = freePort();
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(Start(bin));
    ASSERT_TRUE(eventually([&] { return Conn(port_).connected(); })) << Log();
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool Start(const char* bin) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "server.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    std::vector<std::string> args = {bin,   "mcp",    "--transport",
                                     "sse", "--port", std::to_string(port_)};
    args.insert(args.end(), flags_.begin(), flags_.end());
    if (open_files_ > 0) {
      // The shell lowers the descriptor limit, then becomes the server.
      args.insert(args.begin(), {"/bin/sh", "-c",
                                 "ulimit -n " + std::to_string(open_files_) +
                                     " && exec \"$@\"",
                                 "sh"});
    }
    std::vector<char*> argv;
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
    }
    return rc == 0;
  }

  std::string Log() {
    std::ifstream in(dir_ / "server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool Alive() { return waitpid(pid_, nullptr, WNOHANG) == 0; }

  std::string Post(const std::string& target, const std::string& body) {
    Conn conn(port_);
    EXPECT_TRUE(conn.Send(httpRequest("POST", target, port_, body)));
    return conn.ReadReply().value_or(HttpReply{}).body;
  }

  std::string Health() {
    Conn conn(port_);
    EXPECT_TRUE(conn.Send(httpRequest("GET", "/health", port_)));
    return conn.ReadReply().value_or(HttpReply{}).body;
  }

  bool HealthShows(int agents) {
    return eventually([&] {
      return Health() == "{\"connectedAgents\":" + std::to_string(agents) +
                             ",\"status\":\"ok\"}\n";
    });
  }

  // Opens a stream and returns it with its session id; nullptr when the
  // server refused it.
  std::unique_ptr<Conn> TryOpenStream(std::string& session) {
    auto conn = std::make_unique<Conn>(port_);
    if (!conn->Send(httpRequest("GET", "/sse", port_)) ||
        conn->ReadHead().value_or(HttpReply{}).status != 200) {
      return nullptr;
    }
    std::string endpoint = conn->ReadChunk().value_or("");
    size_t at = endpoint.find("sessionId=");
    if (at == std::string::npos) {
      return nullptr;
    }
    session = endpoint.substr(at + 10, endpoint.find('\n', at) - at - 10);
    return conn;
  }

  std::unique_ptr<Conn> OpenStream(std::string& session) {
    std::unique_ptr<Conn> conn = TryOpenStream(session);
    EXPECT_NE(conn, nullptr) << Log();
    return conn;
  }

  // Run records that hold a result.json.
  size_t FinishedRuns() {
    size_t n = 0;
    std::error_code ec;
    for (const fs::directory_entry& e :
         fs::directory_iterator(dir_ / ".farrowquill" / "runs", ec)) {
      n += fs::exists(e.path() / "result.json") ? 1 : 0;
    }
    return n;
  }

  // 64 streams, then 100 plan runs posted at once from 100 threads, each
  // also delivered to one of the streams; every answer and record checked.
  void Load() {
    std::vector<std::unique_ptr<Conn>> streams;
    std::vector<std::string> sessions(kStreams);
    for (int s = 0; s < kStreams; ++s) {
      streams.push_back(OpenStream(sessions[s]));
    }
    ASSERT_TRUE(HealthShows(kStreams));
    std::vector<std::string> answers(kCalls);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&, i] {
        answers[i] =
            Post("/message?sessionId=" + sessions[i % kStreams],
                 toolCall(i, "echo.yaml", "call-" + std::to_string(i)));
      });
    }
    for (std::thread& t : callers) {
      t.join();
    }
    std::set<std::string> run_ids;
    for (int i = 0; i < kCalls; ++i) {
      SCOPED_TRACE(answers[i]);
      nlohmann::json result = runResult(answers[i], i);
      ASSERT_TRUE(result.is_object());
      EXPECT_EQ(result["success"], true);
      std::string said = "call-" + std::to_string(i) + "\n";
      EXPECT_EQ(result["steps"][0]["stdout_ref"], said);
      std::string id = result["run_id"].get<std::string>();
      run_ids.insert(id);
      fs::path record = dir_ / ".farrowquill" / "runs" / id;
      std::ifstream step(record / "steps" / "say.stdout");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(step), {}), said);
      EXPECT_TRUE(fs::exists(record / "result.json"));
    }
    EXPECT_EQ(run_ids.size(), static_cast<size_t>(kCalls));
    // Each stream got exactly the answers posted with its session id.
    for (int s = 0; s < kStreams; ++s) {
      std::multiset<std::string> want, got;
      for (int i = s; i < kCalls; i += kStreams) {
        want.insert("event: message\ndata: " + answers[i] + "\n\n");
        got.insert(streams[s]->ReadChunk().value_or(""));
      }
      EXPECT_EQ(got, want) << "stream " << sessions[s];
    }
    streams.clear();
    EXPECT_TRUE(HealthShows(0));
  }

  fq::test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int open_files_ = 0;              // the server's RLIMIT_NOFILE when not 0
  std::vector<std::string> flags_;  // more flags of the mcp command
};

// A ping whose id is a text of the given size: its answer is as large.
std::string bigPing(uint16_t port, size_t size) {
  return httpRequest("POST", "/message", port,
                     "{\"jsonrpc\":\"2.0\",\"id\":\"" + std::string(size, 'i') +
                         "\",\"method\":\"ping\"}");
}

// A client that sends requests with large answers and never reads: once
// the buffers are full its sends block, and they fail when the server
// closes the connection.
class NonReader {
 public:
  NonReader(uint16_t port, std::string request)
      : conn_(port), sender_([this, r = std::move(request)] {
          // Bounded, should the server never stop reading.
          for (int i = 0; i < 4096; ++i) {
            if (!conn_.Send(r)) {
              closed_ = true;
              return;
            }
          }
        }) {}

  // Shutting the socket down wakes a send blocked on it.
  ~NonReader() {
    conn_.ShutdownWrite();
    sender_.join();
  }

  NonReader(const NonReader&) = delete;
  NonReader& operator=(const NonReader&) = delete;

  bool closedByServer() const { return closed_; }

  void Leave() { conn_.ShutdownWrite(); }

 private:
  Conn conn_;
  std::atomic<bool> closed_{false};
  std::thread sender_;
};

// Each read of Conn gives up after ten seconds; these wait for the server's
// default deadlines, which are about as long.
std::optional<HttpReply> replyWithin20s(Conn& conn) {
  std::optional<HttpReply> reply = conn.ReadReply();
  return reply ? reply : conn.ReadReply();
}

bool closedWithin20s(Conn& conn) {
  return conn.ServerClosed() || conn.ServerClosed();
}

// The resident set size in kB, from /proc/<pid>/status; 0 if unreadable.
long residentKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return 0;
}

TEST_F(ServerFaults, StreamThatLeavesDuringAPlanRunLeavesTheCallWhole) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    std::string session;
    std::unique_ptr<Conn> stream = OpenStream(session);
    ASSERT_TRUE(HealthShows(1));
    size_t finished = FinishedRuns();
    std::string answer;
    std::thread caller([&] {
      answer =
          Post("/message?sessionId=" + session, toolCall(7, "sleep.yaml", ""));
    });
    // The stream goes while the plan's step still sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    reset ? stream->Reset() : stream->Close();
    caller.join();
    nlohmann::json result = runResult(answer, 7);
    ASSERT_TRUE(result.is_object()) << answer;
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(FinishedRuns(), finished + 1);
    EXPECT_TRUE(HealthShows(0));
    EXPECT_TRUE(Alive()) << Log();
  }
}

TEST_F(ServerFaults, CallerThatLeavesDuringAPlanRunLeavesTheServerUp) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    size_t finished = FinishedRuns();
    {
      Conn caller(port_);
      ASSERT_TRUE(caller.Send(httpRequest("POST", "/message", port_,
                                          toolCall(8, "sleep.yaml", ""))));
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (reset) {
        caller.Reset();
      }
    }
    // The run ends as it would have, and its answer goes nowhere.
    EXPECT_TRUE(eventually([&] { return FinishedRuns() == finished + 1; }));
    EXPECT_TRUE(HealthShows(0));
    EXPECT_TRUE(Alive()) << Log();
  }
}

TEST_F(ServerFaults, SixtyFourStreamsAndAHundredCallsAtOnce) {
  Load();
  EXPECT_EQ(FinishedRuns(), static_cast<size_t>(kCalls));
  EXPECT_TRUE(Alive()) << Log();
}

TEST_F(ServerFaults, MemoryComesBackAfterLoad) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory (quarantine, "
                  "shadow): the resident size says nothing of leaks here";
#endif
  // One call and one stream first, so that what is set up once counts as idle.
  ASSERT_TRUE(runResult(Post("/message", toolCall(1, "echo.yaml", "warm")), 1)
                  .is_object());
  std::string session;
  OpenStream(session);
  ASSERT_TRUE(HealthShows(0));
  long idle = residentKB(pid_);
  ASSERT_GT(idle, 0);
  for (int round = 0; round < 4; ++round) {
    Load();
  }
  EXPECT_LT(residentKB(pid_), idle + 32 * 1024);
  EXPECT_TRUE(Alive()) << Log();
}

TEST_F(ServerFaults, HostileRequestsCloseOnlyTheirConnection) {
  struct Case {
    std::string name, raw;
    int status;
  };

  const std::string head = "POST /message HTTP/1.1\r\nHost: localhost\r\n";
  const Case cases[] = {
      {"long field value",
       head + "X-Big: " + std::string(65534, 'a') +
           "\r\nContent-Length: 0\r\n\r\n",
       431},
      {"long field name",
       head + std::string(65535, 'a') + ": x\r\nContent-Length: 0\r\n\r\n",
       431},
      {"long chunked trailer",
       head + "Transfer-Encoding: chunked\r\n\r\n4\r\nnull\r\n0\r\nX-Big: " +
           std::string(70000, 'a') + "\r\n\r\n",
       431},
      {"body of unknown length",
       head + "Transfer-Encoding: gzip\r\n\r\n" +
           httpRequest("GET", "/health", port_),
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port_);
    ASSERT_TRUE(conn.Send(c.raw));
    EXPECT_EQ(conn.ReadReply().value_or(HttpReply{}).status, c.status);
    EXPECT_TRUE(conn.ServerClosed());
    ASSERT_TRUE(Alive()) << Log();
    EXPECT_TRUE(HealthShows(0)) << Log();
  }
}

TEST_F(ServerFaults, AbsoluteFormTargetIsServed) {
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  for (const auto& [target, status] :
       {std::pair{"http://" + self + "/health", 200},
        std::pair{std::string("http://evil.example/health"), 403}}) {
    SCOPED_TRACE(target);
    Conn conn(port_);
    ASSERT_TRUE(conn.Send(httpRequest("GET", target, port_)));
    EXPECT_EQ(conn.ReadReply().value_or(HttpReply{}).status, status);
  }
}

// Waits out the default deadlines: about ten seconds.
TEST_F(ServerFaults, SilentAndSlowClientsAreClosed) {
  Conn silent(port_);
  Conn slow(port_);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string head = "GET /health HTTP/1.1\r\nHost: localhost\r\nX: ";
    for (char c : head + std::string(30, 'a')) {
      if (stop || !slow.Send(std::string(1, c))) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  std::optional<HttpReply> reply = replyWithin20s(slow);
  stop = true;
  sender.join();
  EXPECT_EQ(reply.value_or(HttpReply{}).status, 408);
  EXPECT_TRUE(closedWithin20s(silent));
  // Held connections never stopped the others.
  EXPECT_TRUE(HealthShows(0)) << Log();
}

// With a low descriptor limit the cap stays below it: connections past the
// cap are refused at once, and the server serves again once some close.
class ServerFaultsFewFiles : public ServerFaults {
 protected:
  ServerFaultsFewFiles() { open_files_ = 64 + 18 * 8; }
};

TEST_F(ServerFaultsFewFiles, ConnectionsPastTheCapAreRefusedNotStuck) {
  // (limit - 64) / (2 + 16) connections fit: each may run a plan.
  constexpr int kCap = 8;
  std::set<std::string> sessions;
  std::vector<std::unique_ptr<Conn>> streams;
  std::string session;
  for (int i = 0; i < kCap; ++i) {
    streams.push_back(OpenStream(session));
    sessions.insert(session);
  }
  for (int round = 0; round < 3; ++round) {
    Conn refused(port_);
    EXPECT_EQ(refused.ReadReply().value_or(HttpReply{}).status, 503);
    EXPECT_TRUE(refused.ServerClosed());
  }
  streams.resize(kCap / 2);
  EXPECT_TRUE(HealthShows(kCap / 2)) << Log();
  // A closed stream leaves the table just before its connection's slot is
  // free, so the first of these may still meet the cap.
  for (int i = kCap / 2; i < kCap; ++i) {
    std::unique_ptr<Conn> conn;
    EXPECT_TRUE(eventually([&] {
      conn = TryOpenStream(session);
      return conn != nullptr;
    }));
    sessions.insert(session);
    streams.push_back(std::move(conn));
  }
  // Every stream got an id of its own: "client-" and 128 random bits.
  EXPECT_EQ(sessions.size(), static_cast<size_t>(kCap + kCap / 2));
  for (const std::string& id : sessions) {
    EXPECT_TRUE(std::regex_match(id, std::regex("client-[0-9a-f]{32}"))) << id;
    EXPECT_NE(Log().find("SSE client connected: " + id + "\n"),
              std::string::npos);
  }
  EXPECT_TRUE(Alive()) << Log();
}

// Four connections fit, and a write deadline of two seconds.
class ServerFaultsNonReaders : public ServerFaults {
 protected:
  ServerFaultsNonReaders() {
    open_files_ = 64 + 18 * 4;
    flags_ = {"--write-timeout", "2"};
  }
};

TEST_F(ServerFaultsNonReaders, ClientsThatNeverReadAreClosedAtTheDeadline) {
  std::vector<std::unique_ptr<NonReader>> hogs;
  for (int i = 0; i < 4; ++i) {
    hogs.push_back(
        std::make_unique<NonReader>(port_, bigPing(port_, 256 << 10)));
  }
  // While they hold every slot, others are refused ...
  EXPECT_TRUE(eventually([&] {
    Conn conn(port_);
    return conn.Send(httpRequest("GET", "/health", port_)) &&
           conn.ReadReply().value_or(HttpReply{}).body ==
               "Too many connections\n";
  })) << Log();
  // ... until their answers make no progress for the deadline.
  EXPECT_TRUE(eventually(
      [&] {
        return std::all_of(hogs.begin(), hogs.end(),
                           [](auto& h) { return h->closedByServer(); });
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(HealthShows(0)) << Log();
  EXPECT_TRUE(Alive()) << Log();
}

// Answers of more than 1 MiB waiting to be written stop new requests.
class ServerFaultsPendingBudget : public ServerFaults {
 protected:
  ServerFaultsPendingBudget() { flags_ = {"--pending-mib", "1"}; }
};

TEST_F(ServerFaultsPendingBudget, RequestsPastTheBudgetGet503) {
  auto hog = std::make_unique<NonReader>(port_, bigPing(port_, 2 << 20));
  EXPECT_TRUE(eventually([&] {
    Conn conn(port_);
    if (!conn.Send(httpRequest("GET", "/health", port_))) {
      return false;
    }
    HttpReply reply = conn.ReadReply().value_or(HttpReply{});
    return reply.status == 503 && reply.body == "Too many pending responses\n";
  })) << Log();
  // Once the client goes, its answer is no longer pending.
  hog.reset();
  EXPECT_TRUE(HealthShows(0)) << Log();
  nlohmann::json after =
      runResult(Post("/message", toolCall(1, "echo.yaml", "after")), 1);
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after["success"], true);
}

// Under the usual descriptor limit, as many plan runs at once as there are
// connections past the cap: each is served whole or refused with 503.
class ServerFaultsUsualLimit : public ServerFaults {
 protected:
  ServerFaultsUsualLimit() { open_files_ = 1024; }
};

TEST_F(ServerFaultsUsualLimit, PlanRunsPastTheDescriptorsAreRefusedCleanly) {
  constexpr int kRuns = 248;
  std::vector<HttpReply> replies(kRuns);
  std::vector<std::thread> callers;
  for (int i = 0; i < kRuns; ++i) {
    callers.emplace_back([&, i] {
      Conn conn(port_);
      // A refused connection may be closed before the request is sent; its
      // 503 is still there to read.
      (void)conn.Send(httpRequest("POST", "/message", port_,
                                  toolCall(i, "echo.yaml", "run")));
      replies[i] = conn.ReadReply().value_or(HttpReply{});
    });
  }
  for (std::thread& t : callers) {
    t.join();
  }
  int ran = 0, refused = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(replies[i].body);
    if (replies[i].status == 503) {
      EXPECT_EQ(replies[i].body, "Too many connections\n");
      ++refused;
      continue;
    }
    EXPECT_EQ(replies[i].status, 200);
    nlohmann::json result = runResult(replies[i].body, i);
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["steps"][0]["stdout_ref"], "run\n");
    ++ran;
  }
  EXPECT_GT(ran, 0);
  EXPECT_EQ(ran + refused, kRuns);
  EXPECT_EQ(FinishedRuns(), static_cast<size_t>(ran));
  EXPECT_EQ(Log().find("too many open files"), std::string::npos) << Log();
  EXPECT_TRUE(Alive()) << Log();
}

}  // namespace
