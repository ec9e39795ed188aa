// `farrowquill` interrupted from outside: SIGINT, SIGTERM and SIGHUP during a
// step, a second signal, SIGKILL, both tool servers stopped, a closed output
// pipe, and a run record prepared by another user in a shared directory.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
using std::chrono::milliseconds;

// A step that records its shell's pid and a background child's pid, then
// waits: the processes that must be gone after an interruption.
constexpr char kLongPlan[] = R"(name: long
steps:
  - id: first
    run: echo first
  - id: wait
    run: echo $$ > sh.pid; sleep 30 & echo $! > sleep.pid; wait
  - id: never
    run: touch never
)";

TEST_F(Interrupted, EachSignalEndsTheStepWritesTheRecordAndEndsTheProgram) {
  struct Case {
    int sig;
    std::string name;
  };

  const Case cases[] = {
      {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  Write("plan.yaml", kLongPlan);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t fq = Start({"run", "plan.yaml"});
    // The plan writes both pid files from inside the second step, so having them means that
    // "first" is over and "wait" is running when the signal is sent.
    pid_t sh = AwaitPid("sh.pid");
    pid_t sleeper = AwaitPid("sleep.pid");
    kill(fq, c.sig);
    int status = Finish(fq);
    // A calling shell sees 128+N.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.sig);
    // SIGINT is 2, SIGTERM 15 and SIGHUP 1, so the step's exit codes are 130, 143 and 129. The
    // program itself dies by the signal, while the step gets this number in the report and the
    // record.
    const std::string code = std::to_string(128 + c.sig);
    EXPECT_EQ(MaskRunID(Read(root_ / "stdout")),
              "Plan \"long\" failed at step \"wait\".\n"
              "  Error: step \"wait\" failed with exit code " +
                  code + ": interrupted by " + c.name +
                  "\n  Hint: Check  for details\nRun ID: <run id>\n");
    EXPECT_EQ(Read(root_ / "stderr"), "");
    EXPECT_TRUE(AwaitGone(sh));
    EXPECT_TRUE(AwaitGone(sleeper));
    EXPECT_FALSE(fs::exists(work_ / "never"));

    nlohmann::json rec = Record();
    ASSERT_TRUE(rec.is_object());
    EXPECT_EQ(rec["success"], false);
    EXPECT_EQ(rec["failed_step_id"], "wait");
    EXPECT_EQ(rec["steps"][0]["status"], "success");
    EXPECT_EQ(rec["steps"][1]["status"], "failed");
    EXPECT_EQ(rec["steps"][1]["exit_code"], 128 + c.sig);
    // The whole object is compared, so an exit code or any other extra key on a skipped step would
    // fail here.
    EXPECT_EQ(rec["steps"][2],
              nlohmann::json::parse(R"({"id":"never","status":"skipped"})"));
    // The next case uses the same directory. Old pid files would hand it the pids of dead
    // processes and let it send its signal before its own step is running.
    fs::remove_all(work_ / ".farrowquill");
    fs::remove(work_ / "sh.pid");
    fs::remove(work_ / "sleep.pid");
  }
}

TEST_F(Interrupted, ASecondSignalEndsAStepThatIgnoresTheFirst) {
  // The empty trap makes the shell ignore SIGINT, and an ignored signal stays ignored across fork
  // and exec, so the sleep ignores it as well.
  Write("plan.yaml", R"(name: stubborn
steps:
  - id: stubborn
    run: trap '' INT; echo $$ > sh.pid; sleep 30; sleep 30
)");
  pid_t fq = Start({"--json", "run", "plan.yaml"});
  pid_t sh = AwaitPid("sh.pid");
  kill(fq, SIGINT);
  // Two pending SIGINTs merge into one, so the pause gives the program time to take the first
  // before the second is sent.
  std::this_thread::sleep_for(milliseconds(200));
  kill(fq, SIGINT);
  int status = Finish(fq);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(AwaitGone(sh));
  // With exceptions turned off, unreadable text gives a discarded value, which the is_object()
  // check reports as a test failure instead of a throw.
  nlohmann::json out =
      nlohmann::json::parse(Read(root_ / "stdout"), nullptr, false);
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["steps"][0]["exit_code"], 130);
  EXPECT_EQ(out["errors"][0]["message"],
            "step \"stubborn\" failed with exit code 130: interrupted by "
            "SIGINT");
  // What --json prints and what the run record holds must be the same document, also after an
  // interruption.
  EXPECT_EQ(Record(), out);
}

TEST_F(Interrupted, KilledProgramLeavesNoShell) {
  Write("plan.yaml", kLongPlan);
  pid_t fq = Start({"run", "plan.yaml"});
  pid_t sh = AwaitPid("sh.pid");
  AwaitPid("sleep.pid");
  // SIGKILL cannot be caught, so the program gets no chance to clean up after itself. The sleep's
  // pid is awaited just to know how far the step has come; the check below is on the shell.
  kill(fq, SIGKILL);
  Finish(fq);
  EXPECT_TRUE(AwaitGone(sh));
}

TEST_F(Interrupted, IdleStdioServerEndsBySignal) {
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  pid_t fq = Start({"mcp"}, in[0]);
  close(in[0]);
  std::this_thread::sleep_for(milliseconds(200));
  kill(fq, SIGINT);
  int status = Finish(fq);
  // The write end stays open until the server has ended. Closed earlier, it would give the server
  // an end of input, and the test could no longer tell that the signal stopped it.
  close(in[1]);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(Read(root_ / "stdout"), "");
  EXPECT_EQ(Read(root_ / "stderr"), "");
}

TEST_F(Interrupted, StdioServerStopsTheRunAnswersAndEnds) {
  Write("plan.yaml", kLongPlan);
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  pid_t fq = Start({"mcp"}, in[0]);
  close(in[0]);
  const std::string call =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":)"
      R"({"name":"plan.run","arguments":{"file":"plan.yaml"}}})"
      "\n";
  ASSERT_EQ(write(in[1], call.data(), call.size()),
            static_cast<ssize_t>(call.size()));
  pid_t sh = AwaitPid("sh.pid");
  kill(fq, SIGTERM);
  int status = Finish(fq);
  close(in[1]);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(AwaitGone(sh));
  EXPECT_EQ(Read(root_ / "stderr"), "");
  // The call is answered although the signal came while its plan was running: stdout must hold one
  // JSON response with the id of the request. As above, in[1] is still open while the server ends.
  nlohmann::json resp =
      nlohmann::json::parse(Read(root_ / "stdout"), nullptr, false);
  ASSERT_TRUE(resp.is_object()) << Read(root_ / "stdout");
  EXPECT_EQ(resp["id"], 7);
  std::string text = resp["result"]["content"][0]["text"];
  EXPECT_NE(text.find("interrupted by SIGTERM"), std::string::npos) << text;
  nlohmann::json rec = Record();
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["steps"][1]["exit_code"], 143);
}

TEST_F(Interrupted, SSEServerStopsItsRunsWritesTheirRecordsAndEnds) {
  Write("plan.yaml", kLongPlan);
  const uint16_t port = test::freePort();
  pid_t fq =
      Start({"mcp", "--transport", "sse", "--port", std::to_string(port)});
  // The plan waits in its second step, so the request is sent from a thread of its own while this
  // one reads the pids and sends the signal.
  std::thread poster(post, port,
                     R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                     R"("params":{"name":"plan.run",)"
                     R"("arguments":{"file":"plan.yaml"}}})");
  pid_t sh = AwaitPid("sh.pid");
  pid_t sleeper = AwaitPid("sleep.pid");
  kill(fq, SIGTERM);
  int status = Finish(fq);
  // The join comes before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole test program.
  poster.join();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(AwaitGone(sh));
  EXPECT_TRUE(AwaitGone(sleeper));
  nlohmann::json rec = Record();
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["steps"][1]["exit_code"], 143);
  EXPECT_EQ(rec["errors"][0]["message"],
            "step \"wait\" failed with exit code 143: interrupted by SIGTERM");
  EXPECT_EQ(rec["steps"][2]["status"], "skipped");
}

// Output into a pipe nobody reads: a report is dropped quietly, JSON is an
// error, the stdio server goes on until its input ends; the steps' own
// pipelines still end by SIGPIPE.
TEST_F(Interrupted, ClosedOutputPipe) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  };

  const Case cases[] = {
      {{"run", "plan.yaml"}, "", 0, ""},
      {{"--json", "run", "plan.yaml"},
       "",
       1,
       "write /dev/stdout: broken pipe\n"},
      {{"mcp"},
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
       "\n"
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)"
       R"({"name":"plan.run","arguments":{"file":"plan.yaml"}}})"
       "\n",
       0,
       ""},
  };
  // Without a limit of its own, yes stops when head has closed the pipe. If the shell inherited an
  // ignored SIGPIPE, yes would see a failed write and complain on stderr, and the step would then
  // have a stderr_ref.
  Write("plan.yaml", R"(name: piped
steps:
  - id: yes
    run: yes | head -n 1 > head.txt
)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The temporary stream is closed at the end of this statement, so the input is on disk before
    // it is opened below. Being a file, it ends by itself, which lets the mcp case finish with
    // status 0.
    std::ofstream(root_ / "stdin") << c.input;
    int in = open((root_ / "stdin").c_str(), O_RDONLY | O_CLOEXEC);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // The read end is closed before the program starts, so its very first write to stdout already
    // meets a broken pipe.
    close(out[0]);
    pid_t pid = Start(c.args, in, out[1]);
    close(out[1]);
    close(in);
    int status = Finish(pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    std::string err = Read(root_ / "stderr");
    EXPECT_TRUE(err.ends_with(c.err)) << err;
    // The record is expected in the --json case too, where the program exits with 1: failing to
    // print the result does not cost the run its record.
    nlohmann::json rec = Record();
    ASSERT_TRUE(rec.is_object());
    // yes died of SIGPIPE rather than complain about a broken pipe.
    EXPECT_EQ(rec["steps"][0]["status"], "success");
    EXPECT_FALSE(rec["steps"][0].contains("stderr_ref"));
    fs::remove_all(work_ / ".farrowquill");
  }
}

// Another local user prepares the record's directories in a shared sticky
// directory, as in /tmp; the run as root must refuse them and write nothing.
class SharedDirectory : public Interrupted {
 protected:
  static constexpr uid_t kNobody = 65534;

  void SetUp() override {
    Interrupted::SetUp();
    // A skip in SetUp also keeps the test body from running, so the body can rely on being root.
    if (geteuid() != 0) {
      GTEST_SKIP() << "acting as another user needs root";
    }
    // Others may pass through root_ but not create anything in it, while work_ is open to
    // everyone. The sticky bit there stops a user from removing or renaming entries that belong to
    // someone else.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec |
                               fs::perms::others_exec);
    fs::permissions(work_, fs::perms::all | fs::perms::sticky_bit);
    std::ofstream(root_ / "victim") << "root's own\n";
  }

  // Runs f as user nobody in a child process; true when it succeeded.
  bool AsNobody(const std::function<bool()>& f) {
    pid_t pid = fork();
    if (pid == 0) {
      // The order matters: once the user id is given up, the process may no longer change its
      // groups. Setting the real, effective and saved ids together leaves no way back to root.
      bool ok = setgroups(0, nullptr) == 0 &&
                setresgid(kNobody, kNobody, kNobody) == 0 &&
                setresuid(kNobody, kNobody, kNobody) == 0 && f();
      // _exit skips the exit handlers and stream buffers that the child copied from the test
      // program, which would otherwise run or be flushed twice.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

TEST_F(SharedDirectory, RefusesRecordDirectoriesOfAnotherUser) {
  const fs::path top = work_ / ".farrowquill", runs = top / "runs";
  const fs::path victim = root_ / "victim";

  struct Case {
    std::string name;
    std::function<bool()> as_root;  // before nobody's part
    std::function<bool()> as_nobody;
    fs::path refused;
  };

  auto mk = [](const fs::path& p) { return mkdir(p.c_str(), 0755) == 0; };
  auto nothing = [] { return true; };
  // In the first two cases a plain directory belongs to nobody; in the second, mode 0777 on root's
  // directory is what lets nobody create runs inside it. The last two are a pair: checking just
  // the link's target would accept the third, and checking just the owner of the link would accept
  // the fourth.
  const Case cases[] = {
      {"nobody's .farrowquill", nothing,
       [&] {
         return mk(top) && mk(runs) &&
                symlink(victim.c_str(), (runs / "planted").c_str()) == 0;
       },
       top},
      {"nobody's runs",
       [&] { return mk(top) && chmod(top.c_str(), 0777) == 0; },
       [&] { return mk(runs); }, runs},
      {"nobody's symlink to root's directory",
       [&] { return mk(root_ / "mine"); },
       [&] { return symlink((root_ / "mine").c_str(), top.c_str()) == 0; },
       top},
      {"root's symlink to nobody's directory",
       [&] { return symlink((work_ / "theirs").c_str(), top.c_str()) == 0; },
       [&] { return mk(work_ / "theirs"); }, top},
  };
  Write("plan.yaml", "name: shared\nsteps:\n  - id: a\n    run: touch ran\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.as_root());
    ASSERT_TRUE(AsNobody(c.as_nobody));
    Ran r = Run({"run", "plan.yaml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string want = "\ncreating artifact dir: " + c.refused.string() +
                             ": not a directory owned by the current user or "
                             "root\n";
    EXPECT_TRUE(r.err.ends_with(want)) << r.err;
    // The refusal has to come before the first step, and the file behind the planted link must
    // keep its content.
    EXPECT_FALSE(fs::exists(work_ / "ran"));
    EXPECT_EQ(Read(victim), "root's own\n");
    // remove_all deletes a symlink itself and not what it points to, so the targets are listed
    // separately. A path that a case did not create is no error.
    for (const fs::path& p : {top, work_ / "theirs", root_ / "mine"}) {
      fs::remove_all(p);
    }
  }
}

}  // namespace
}  // namespace fq::e2e
