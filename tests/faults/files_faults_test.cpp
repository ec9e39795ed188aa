// The built program given files that never end or never open (devices, FIFOs,
// its own standard input), an HTTP server whose body never ends, and request
// lines with huge numbers or a NUL byte. Every run is bounded: one that hangs
// is killed and fails the test.
#include <signal.h>
#include <sys/stat.h>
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
#include "e2e/e2e.h"

namespace fq::e2e {
namespace {

namespace fs = std::filesystem;
using action::testing::TestResponse;
using action::testing::TestServer;

constexpr auto kDeadline = std::chrono::seconds(20);

std::string validateCall(int id, const std::string& file) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"plan.validate",)"
         R"("arguments":{"file":")" +
         file + R"("}}})";
}

std::string pingLine(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"ping"})";
}

std::string toolTextLine(int id, const std::string& text) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"content":[{"text":")" + text +
         R"(","type":"text"}]}})"
         "\n";
}

std::string notRegular(const std::string& path) {
  return "reading plan file: read " + path + ": not a regular file";
}

class FileFaults : public BinaryTest {
 protected:
  // The child takes the machine's proxy settings; none may stand between
  // it and the test's server.
  static void SetUpTestSuite() { action::testing::UnsetProxyVariables(); }

  void MakeFifo(const std::string& name) {
    ASSERT_EQ(mkfifo((work_ / name).c_str(), 0644), 0);
  }

  // Runs the binary in the work directory with the input on a pipe, as an
  // agent talks to it. A run past the deadline is killed and fails the test.
  Ran RunBounded(const std::vector<std::string>& args,
                 const std::string& input = "") {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return {};
    }
    std::vector<std::string> argv = {bin_};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = Launch(argv, in[0]);
    close(in[0]);
    // The input is small enough for the pipe, so this never waits.
    bool wrote = write(in[1], input.data(), input.size()) ==
                 static_cast<ssize_t>(input.size());
    close(in[1]);
    Ran r;
    if (pid < 0 || !wrote) {
      ADD_FAILURE() << "cannot start " << bin_ << " or feed it";
      return r;
    }
    int ws = Finish(pid, kDeadline);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = Read(root_ / "stdout");
    r.err = Read(root_ / "stderr");
    return r;
  }

  // Runs plan.yaml with --json; the run's result, whose first step must have
  // failed with the message.
  nlohmann::json RunFailingFirstStep(const std::string& message) {
    Ran r = RunBounded({"--json", "run", "plan.yaml"});
    EXPECT_EQ(r.status, 0) << r.err;
    nlohmann::json result = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(result.is_object()) << r.out;
    if (!result.is_object()) {
      return nullptr;
    }
    EXPECT_EQ(result["steps"][0]["status"], "failed");
    EXPECT_EQ(result["steps"][0]["stderr_ref"], message);
    return result;
  }
};

TEST_F(FileFaults, PlanCommandsRefuseFilesThatAreNotRegular) {
  MakeFifo("fifo.yaml");
  fs::create_symlink(work_ / "fifo.yaml", work_ / "link.yaml");
  const std::string paths[] = {"/dev/zero", "fifo.yaml", "link.yaml"};
  for (const std::string command : {"validate", "explain", "dry-run", "run"}) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(command + " " + path);
      Ran r = RunBounded({command, path});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.ends_with("\n" + notRegular(path) + "\n")) << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(work_ / ".farrowquill"));
}

// The server answers each call and goes on with the next request; reading
// /proc/self/fd/0 would have swallowed the requests after it.
TEST_F(FileFaults, StdioServerAnswersPlanCallsOnFilesThatAreNotRegular) {
  MakeFifo("fifo.yaml");
  std::string input =
      validateCall(1, "/dev/zero") + "\n" + validateCall(2, "fifo.yaml") +
      "\n" + validateCall(3, "/proc/self/fd/0") + "\n" + pingLine(4) + "\n";
  Ran r = RunBounded({"mcp"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            toolTextLine(1, notRegular("/dev/zero")) +
                toolTextLine(2, notRegular((work_ / "fifo.yaml").string())) +
                toolTextLine(3, notRegular("/proc/self/fd/0")) +
                R"({"jsonrpc":"2.0","id":4,"result":{}})"
                "\n");
}

TEST_F(FileFaults, ToolsListLeavesOutPlanEntriesThatAreNotRegular) {
  fs::create_directory(work_ / "plans");
  Write("plans/good.yaml", "name: good\nsteps:\n  - id: a\n    run: 'true'\n");
  MakeFifo("plans/x.yaml");
  fs::create_symlink("/dev/zero", work_ / "plans" / "zero.yaml");
  Ran r = RunBounded({"mcp", "--plans", "plans"},
                     R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                     "\n" +
                         pingLine(2) + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  size_t end = r.out.find('\n');
  ASSERT_NE(end, std::string::npos) << r.out;
  nlohmann::json list =
      nlohmann::json::parse(r.out.substr(0, end), nullptr, false);
  ASSERT_TRUE(list.is_object()) << r.out;
  std::vector<std::string> names;
  for (const nlohmann::json& tool : list["result"]["tools"]) {
    names.push_back(tool["name"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"plan.validate", "plan.explain",
                                             "plan.dry_run", "plan.run",
                                             "plan.schema", "good"}));
  EXPECT_EQ(r.out.substr(end + 1), R"({"jsonrpc":"2.0","id":2,"result":{}})"
                                   "\n");
}

TEST_F(FileFaults, JsonActionsFailOnFilesThatAreNotRegular) {
  MakeFifo("doc.json");
  for (const std::string action : {"json.get", "json.set"}) {
    SCOPED_TRACE(action);
    Write("plan.yaml", "name: j\nsteps:\n  - id: j\n    action: " + action +
                           "\n    with: {file: doc.json, path: a, value: b}\n");
    RunFailingFirstStep(action + ": read " + (work_ / "doc.json").string() +
                        ": not a regular file");
  }
  struct stat st;
  ASSERT_EQ(stat((work_ / "doc.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The body is cut off at 16 MiB: the step fails, later steps are skipped and
// the run record is written.
TEST_F(FileFaults, EndlessHttpBodyFailsTheStepAndKeepsTheRecord) {
  TestServer server([](const auto&) { return TestResponse(); }, "/endless");
  const std::string url = server.URL("/endless");
  const std::string steps[] = {
      "http:\n      url: " + url,
      "action: http\n    with:\n      url: " + url,
  };
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    fs::remove_all(work_ / ".farrowquill");
    Write("plan.yaml", "name: endless\nsteps:\n  - id: get\n    " + step +
                           "\n  - id: after\n    run: touch after\n");
    nlohmann::json result =
        RunFailingFirstStep("http: failed to read response: GET \"" + url +
                            "\": response body larger than 16777216 bytes");
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["steps"][1]["status"], "skipped");
    EXPECT_FALSE(fs::exists(work_ / "after"));
    fs::path record = work_ / ".farrowquill" / "runs" /
                      result["run_id"].get<std::string>() / "result.json";
    EXPECT_TRUE(fs::exists(record)) << record;
  }
}

using RequestFaults = FileFaults;

// Numbers past the double range fail only where they must become a value,
// the id; a NUL byte after the value makes the line unreadable, it does not
// end it.
TEST_F(RequestFaults, StdioServerReadsEachLineWhole) {
  const std::string nul(1, '\0');
  const std::string lines[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)"
      R"({"protocolVersion":"2024-11-05","capabilities":{"n":1e999}}})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)"
      R"({"name":"plan.validate","arguments":{"file":"missing.yaml",)"
      R"("n":-1e999}}})",
      R"({"jsonrpc":"2.0","id":1e999,"method":"ping"})",
      pingLine(4) + nul + pingLine(5),
      pingLine(6),
  };
  std::string input;
  for (const std::string& line : lines) {
    input += line + "\n";
  }
  const std::string parse_error =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"
      "\n";
  Ran r = RunBounded({"mcp"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},)"
      R"("protocolVersion":"2024-11-05","serverInfo":{"name":"farrowquill",)"
      R"("version":"0.2.0"}}})"
      "\n" +
          toolTextLine(2, "reading plan file: open " +
                              (work_ / "missing.yaml").string() +
                              ": no such file or directory") +
          parse_error + parse_error +
          R"({"jsonrpc":"2.0","id":6,"result":{}})"
          "\n");
}

}  // namespace
}  // namespace fq::e2e
