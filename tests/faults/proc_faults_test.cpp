// What a step's processes get from the program and what outlives it: the
// descriptors a step sees under the command line and both servers, the
// program killed by SIGKILL or SIGQUIT with grandchildren in new sessions,
// stop signals while no step runs, FIFO targets, inherited FQ_ variables, and
// steps that cannot start.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "faults/interrupt_fixture.h"
#include "support/free_port.h"

namespace fq::e2e {
namespace {

namespace fs = std::filesystem;

const char kRunCall[] =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":)"
    R"({"name":"plan.run","arguments":{"file":"plan.yaml"}}})";

class ProcFaults : public Interrupted {
 protected:
  void SetUp() override {
    Interrupted::SetUp();
    // SIGQUIT would leave a core file behind.
    rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // Descriptors that whoever started the tests left open would reach the
    // program too, and are not its own.
    for (const fs::directory_entry& e :
         fs::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(e.path().filename().string());
      if (fd > 2) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
  }

  void TearDown() override {
    pid_t pid = PidIn("setsid.pid");
    if (pid > 0 && !gone(pid)) {
      kill(pid, SIGKILL);
    }
    Interrupted::TearDown();
  }

  // Starts the plan's run from the command line, through the stdio server
  // (request on a pipe kept open in in_w) or through the HTTP server (posted
  // on a thread); the program's pid.
  pid_t StartRun(const std::string& how, int& in_w, std::thread& poster) {
    if (how == "cli") {
      return Start({"--json", "run", "plan.yaml"});
    }
    if (how == "stdio") {
      int in[2];
      EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
      pid_t fq = Start({"mcp"}, in[0]);
      close(in[0]);
      const std::string line = std::string(kRunCall) + "\n";
      EXPECT_EQ(write(in[1], line.data(), line.size()),
                static_cast<ssize_t>(line.size()));
      in_w = in[1];
      return fq;
    }
    const uint16_t port = test::freePort();
    pid_t fq =
        Start({"mcp", "--transport", "sse", "--port", std::to_string(port)});
    poster = std::thread(post, port, std::string(kRunCall));
    return fq;
  }

  // Waits, within the bound, until the step has written the file whole.
  std::string AwaitFile(const std::string& name) {
    std::string text;
    test::eventually(
        [&] { return (text = Read(work_ / name)).ends_with('\n'); }, kBound);
    return text;
  }
};

// Descriptors of the program that a step could inherit: those without
// close-on-exec, as /proc/<pid>/fdinfo shows them.
std::vector<std::string> inheritable(pid_t pid) {
  std::vector<std::string> found;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fdinfo";
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (std::stoi(e.path().filename().string()) <= 2) {
      continue;
    }
    std::ifstream info(e.path());
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {
    }
    if ((std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0) {
      found.push_back(e.path().filename().string() + " -> " +
                      fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" +
                                       e.path().filename().string())
                          .string());
    }
  }
  return found;
}

TEST_F(ProcFaults, AStepSeesOnlyItsStandardDescriptors) {
  // The step lists its shell's descriptors, then waits for the test to look
  // at the program's own while the run, and under HTTP its POST, is open.
  // Another shell lists it: a pipeline's pipe or a redirection's saved
  // descriptor would be the shell's own while ls looks.
  Write("plan.yaml", R"(name: fds
steps:
  - id: fds
    run: sh -c 'ls /proc/$PPID/fd > fds.list'; printf '%s ' $(cat fds.list) > fds.txt; echo >> fds.txt; i=0; while [ ! -e go ] && [ $i -lt 150 ]; do sleep 0.1; i=$((i+1)); done
)");
  for (const std::string how : {"cli", "stdio", "http"}) {
    SCOPED_TRACE(how);
    int in_w = -1;
    std::thread poster;
    pid_t fq = StartRun(how, in_w, poster);
    EXPECT_EQ(AwaitFile("fds.txt"), "0 1 2 \n");
    EXPECT_EQ(inheritable(fq), std::vector<std::string>());
    Write("go", "");
    if (how == "http") {
      poster.join();
      kill(fq, SIGTERM);
    }
    if (in_w >= 0) {
      close(in_w);
    }
    Finish(fq);
    fs::remove(work_ / "go");
    fs::remove(work_ / "fds.txt");
    fs::remove_all(work_ / ".farrowquill");
  }
}

// A shell with a background child and a grandchild in a session of its own.
constexpr char kTreePlan[] = R"(name: tree
steps:
  - id: tree
    run: sleep 30 & echo $! > sleep.pid; setsid sleep 30 & echo $! > setsid.pid; echo $$ > sh.pid; wait
)";

TEST_F(ProcFaults, NothingAStepStartedOutlivesTheProgram) {
  struct Case {
    std::string how;
    int sig;
  };

  const Case cases[] = {{"cli", SIGKILL},  {"cli", SIGQUIT},
                        {"cli", SIGTERM},  {"stdio", SIGKILL},
                        {"http", SIGKILL}, {"http", SIGQUIT}};
  Write("plan.yaml", kTreePlan);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how + " " + std::to_string(c.sig));
    int in_w = -1;
    std::thread poster;
    pid_t fq = StartRun(c.how, in_w, poster);
    pid_t sh = AwaitPid("sh.pid");
    pid_t sleeper = AwaitPid("sleep.pid");
    pid_t session = AwaitPid("setsid.pid");
    kill(fq, c.sig);
    int status = Finish(fq);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    if (poster.joinable()) {
      poster.join();
    }
    if (in_w >= 0) {
      close(in_w);
    }
    EXPECT_TRUE(AwaitGone(sh));
    EXPECT_TRUE(AwaitGone(sleeper));
    EXPECT_TRUE(AwaitGone(session));
    for (const char* f : {"sh.pid", "sleep.pid", "setsid.pid"}) {
      fs::remove(work_ / f);
    }
    fs::remove_all(work_ / ".farrowquill");
  }
}

TEST_F(ProcFaults, AStepThatEndsByItselfMayLeaveADaemon) {
  Write("plan.yaml", R"(name: daemon
steps:
  - id: start
    run: setsid sleep 30 > /dev/null 2>&1 & echo $! > setsid.pid
)");
  Ran r = Run({"--json", "run", "plan.yaml"});
  EXPECT_EQ(r.status, 0) << r.err;
  pid_t daemon = PidIn("setsid.pid");
  ASSERT_GT(daemon, 0);
  EXPECT_FALSE(gone(daemon));
}

// Output into a pipe that nobody reads blocks the program in a write, with
// no step running: every stop signal must still end it, by that signal.
TEST_F(ProcFaults, AStopSignalEndsAProgramThatRunsNoStep) {
  std::string plan = "name: big\nsteps:\n";
  for (int i = 0; i < 2000; ++i) {
    plan += "  - id: s" + std::to_string(i) + "\n    run: echo " +
            std::string(40, 'x') + "\n";
  }
  Write("plan.yaml", plan);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    SCOPED_TRACE(sig);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t fq = Start({"--json", "explain", "plan.yaml"}, -1, out[1]);
    close(out[1]);
    // Once the pipe is full the program is blocked in its write; pieces of
    // the output leave the last of its 64 KiB partly unused.
    int queued = 0;
    test::eventually(
        [&] {
          ioctl(out[0], FIONREAD, &queued);
          return queued >= 60000;
        },
        kBound);
    kill(fq, sig);
    int status = Finish(fq);
    close(out[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
  }
}

TEST_F(ProcFaults, AFifoWithoutReaderFailsTheWriteAtOnce) {
  ASSERT_EQ(mkfifo((work_ / "fifo").c_str(), 0644), 0);
  for (const std::string action : {"file.write", "file.append"}) {
    SCOPED_TRACE(action);
    Write("plan.yaml",
          "name: fifo\nsteps:\n  - id: w\n    action: " + action +
              "\n    with:\n      path: fifo\n      content: hi\n");
    pid_t fq = Start({"--json", "run", "plan.yaml"});
    int status = Finish(fq);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    nlohmann::json out =
        nlohmann::json::parse(Read(root_ / "stdout"), nullptr, false);
    ASSERT_TRUE(out.is_object());
    EXPECT_EQ(out["steps"][0]["status"], "failed");
    EXPECT_EQ(out["steps"][0]["stderr_ref"], action + ": " +
                                                 (work_ / "fifo").string() +
                                                 " is a FIFO with no reader");
    fs::remove_all(work_ / ".farrowquill");
  }
}

// A reader that never reads holds a write until a stop: the stop fails the
// step, the record is written and the program ends, under the command line
// and under each server.
TEST_F(ProcFaults, AStopEndsAWriteThatAReaderHolds) {
  ASSERT_EQ(mkfifo((work_ / "fifo").c_str(), 0644), 0);
  Write("plan.yaml",
        "name: held\nsteps:\n  - id: w\n    action: file.append\n"
        "    with:\n      path: fifo\n      content: " +
            std::string(256 * 1024, 'x') + "\n");
  for (const std::string how : {"cli", "stdio", "http"}) {
    SCOPED_TRACE(how);
    int reader = open((work_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    int in_w = -1;
    std::thread poster;
    pid_t fq = StartRun(how, in_w, poster);
    EXPECT_TRUE(test::eventually(
        [&] {
          int queued = 0;
          ioctl(reader, FIONREAD, &queued);
          return queued >= 65536;
        },
        kBound));
    kill(fq, SIGTERM);
    Finish(fq);
    if (poster.joinable()) {
      poster.join();
    }
    if (in_w >= 0) {
      close(in_w);
    }
    close(reader);
    nlohmann::json record = Record();
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["steps"][0]["status"], "failed");
    EXPECT_NE(
        record["steps"][0]["stderr_ref"].get<std::string>().find("interrupted"),
        std::string::npos)
        << record["steps"][0]["stderr_ref"];
    fs::remove_all(work_ / ".farrowquill");
  }
}

TEST_F(ProcFaults, InheritedFqVariablesNeverReachAStep) {
  Write("plan.yaml", R"(name: env
inputs:
  given:
    required: false
  left:
    required: false
steps:
  - id: env
    run: env | grep -E '^FQ_(INPUT|STEP)' | sort
)");
  setenv("FQ_INPUT_left", "from the server", 1);
  setenv("FQ_STEP_env_out", "from the server", 1);
  setenv("FQ_INPUTS", "kept", 1);

  struct Case {
    std::vector<std::string> args;
    std::string input;
  };

  const Case cases[] = {
      {{"--json", "run", "plan.yaml", "--input", "given=v"}, ""},
      {{"mcp"},
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
       R"({"name":"plan.run","arguments":{"file":"plan.yaml",)"
       R"("inputs":{"given":"v"}}}})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Ran r = Run(c.args, c.input);
    nlohmann::json out = nlohmann::json::parse(r.out, nullptr, false);
    if (c.args[0] == "mcp") {
      out = nlohmann::json::parse(out["result"]["content"][0].value("text", ""),
                                  nullptr, false);
    }
    ASSERT_TRUE(out.is_object()) << r.out;
    EXPECT_EQ(out["steps"][0]["stdout_ref"],
              "FQ_INPUTS=kept\nFQ_INPUT_given=v\n");
    fs::remove_all(work_ / ".farrowquill");
  }
  unsetenv("FQ_INPUT_left");
  unsetenv("FQ_STEP_env_out");
  unsetenv("FQ_INPUTS");
}

// The first step's standard error text in the printed JSON result.
std::string stepError(const Ran& r) {
  nlohmann::json out = nlohmann::json::parse(r.out, nullptr, false);
  if (!out.is_object()) {
    return "";
  }
  return out["steps"][0].value("stderr_ref", "");
}

TEST_F(ProcFaults, AStepThatCannotStartSaysWhy) {
  Write("big.yaml", "name: big\nsteps:\n  - id: s\n    run: true " +
                        std::string(200000, 'x') + "\n");
  Ran big = Run({"--json", "run", "big.yaml"});
  std::string why = stepError(big);
  EXPECT_TRUE(why.starts_with("cannot start sh: exec ")) << why;
  EXPECT_TRUE(why.ends_with(": argument list too long")) << why;

  // The fewest descriptors with which the run gets as far as the step.
  Write("plan.yaml", "name: few\nsteps:\n  - id: s\n    run: echo hi\n");
  for (int limit = 4; limit < 32; ++limit) {
    Ran r = Spawn({"prlimit", "--nofile=" + std::to_string(limit), bin_,
                   "--json", "run", "plan.yaml"},
                  "");
    std::string reason = stepError(r);
    if (!reason.empty() ||
        r.out.find("\"success\":true") != std::string::npos) {
      EXPECT_TRUE(reason.starts_with("cannot start sh: ")) << reason;
      EXPECT_TRUE(reason.ends_with(": too many open files")) << reason;
      return;
    }
  }
  ADD_FAILURE() << "no limit made the run reach its step";
}

}  // namespace
}  // namespace fq::e2e
