// Run: captured streams, exit codes, working directory, signals and large
// output.
#include "runner/runner.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fq::runner {
namespace {

TEST(Run, CapturesBothStreamsAndTheExitStatus) {
  struct Case {
    std::string command, out, err;
    int64_t exit_code;
  };

  const Case cases[] = {
      {"true", "", "", 0},
      {"echo hello", "hello\n", "", 0},
      {"printf 'a\\0b'", std::string("a\0b", 3), "", 0},
      {"echo oops >&2; exit 3", "", "oops\n", 3},
      {"echo out; echo err >&2", "out\n", "err\n", 0},
      {"exit 1", "", "", 1},
      {"exit 255", "", "", 255},
      {"false", "", "", 1},
      {"kill -KILL $$", "", "", -1},
      {"echo partial; kill -TERM $$", "partial\n", "", -1},
      {"cat", "", "", 0},  // standard input is empty
      {"printf '%s' \"a  b\" '$HOME' \\\\", "a  b$HOME\\", "", 0},
      {"(sleep 0.2; echo late) & echo early", "early\nlate\n", "", 0},
      {"no-such-command-here", "", "", 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ShellResult r = runner::Run(c.command, "");
    EXPECT_EQ(r.stdout_text, c.out);
    if (c.exit_code != 127) {
      EXPECT_EQ(r.stderr_text, c.err);
    }
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

TEST(Run, RunsInTheWorkingDirectory) {
  std::string dir = std::filesystem::canonical(testing::TempDir()).string();
  ShellResult r = runner::Run("pwd", dir);
  EXPECT_EQ(r.stdout_text, dir + "\n");
  EXPECT_EQ(r.exit_code, 0);

  ShellResult here = runner::Run("pwd", "");
  EXPECT_EQ(here.stdout_text, std::filesystem::current_path().string() + "\n");
}

TEST(Run, FailsWithOneWhenTheWorkingDirectoryIsMissing) {
  ShellResult r = runner::Run("echo never", "/no/such/dir/for/farrowquill");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text,
            "cannot start sh: chdir /no/such/dir/for/farrowquill: no such file "
            "or directory");
}

TEST(Run, FailsWithOneWhenShIsNotOnThePath) {
  const char* old = getenv("PATH");
  std::string saved = old != nullptr ? old : "";
  setenv("PATH", "/no/such/bin", 1);
  ShellResult r = runner::Run("echo never", "");
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "cannot start sh: no sh on the search path");
}

TEST(Run, DrainsSeveralMegabytesOnStandardError) {
  // 8 MiB on standard error, a little on standard output before and after:
  // reading one pipe at a time would block the command on the other.
  ShellResult r = runner::Run(
      "echo first; head -c 8388608 /dev/zero | tr '\\0' x >&2; echo last", "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "first\nlast\n");
  ASSERT_EQ(r.stderr_text.size(), 8388608u);
  EXPECT_EQ(r.stderr_text.find_first_not_of('x'), std::string::npos);
}

TEST(Run, DrainsSeveralMegabytesOnBothStreams) {
  ShellResult r = runner::Run(
      "head -c 3000000 /dev/zero | tr '\\0' o & "
      "head -c 5000000 /dev/zero | tr '\\0' e >&2; wait",
      "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text.size(), 3000000u);
  EXPECT_EQ(r.stderr_text.size(), 5000000u);
}

TEST(Run, GivesTheCommandDefaultSignalHandling) {
  // A server ignores SIGPIPE and threads may block signals; neither may leak
  // into the command.
  struct sigaction ignore = {}, old_action = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_action);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);

  ShellResult piped = runner::Run("kill -PIPE $$; echo survived", "");
  ShellResult termed = runner::Run("kill -TERM $$; echo survived", "");

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_action, nullptr);
  EXPECT_EQ(piped.exit_code, -1);
  EXPECT_EQ(piped.stdout_text, "");
  EXPECT_EQ(termed.exit_code, -1);
  EXPECT_EQ(termed.stdout_text, "");
}

TEST(Run, KeepsConcurrentRunsApart) {
  constexpr int kThreads = 6, kRuns = 10;
  std::vector<std::vector<ShellResult>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &results] {
      for (int i = 0; i < kRuns; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        results[t].push_back(runner::Run("echo " + tag + "; echo e" + tag +
                                             " >&2; exit " + std::to_string(t),
                                         ""));
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRuns; ++i) {
      std::string tag = std::to_string(t) + "-" + std::to_string(i);
      const ShellResult& r = results[t][i];
      EXPECT_EQ(r.stdout_text, tag + "\n");
      EXPECT_EQ(r.stderr_text, "e" + tag + "\n");
      EXPECT_EQ(r.exit_code, t);
    }
  }
}

TEST(Run, StartsTheCommandInAProcessGroupOfItsOwn) {
  // Fields 1 and 5 of /proc/<pid>/stat: the shell's pid and its group.
  ShellResult r = runner::Run("set -- $(cat /proc/$$/stat); echo $1 $5", "");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  int pid = 0, pgid = 0;
  ASSERT_EQ(std::sscanf(r.stdout_text.c_str(), "%d %d", &pid, &pgid), 2);
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(pgid, getpgrp());
}

TEST(Run, KeepsOutputWholeAcrossItsBufferSizes) {
  // Around the switch from one string to mapped chunks (1 MiB) and across a
  // chunk's end (8 MiB).
  const size_t sizes[] = {(1u << 20) - 1, 1u << 20, (1u << 20) + 1,
                          (9u << 20) + 12345};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    ShellResult r =
        runner::Run("yes 0123456789abcde | head -c " + std::to_string(n), "");
    ASSERT_EQ(r.exit_code, 0);
    std::string want;
    want.reserve(n + 16);
    while (want.size() < n) {
      want += "0123456789abcde\n";
    }
    want.resize(n);
    ASSERT_EQ(r.stdout_text.size(), n);
    EXPECT_TRUE(r.stdout_text == want) << "the text differs";
  }
}

// A stop is process-wide and final, so each case runs in a child process of
// its own (a death test) and reports there what Run gave.
struct StopCase {
  const char* name;
  std::string command;  // "MARK " is replaced by a command making the mark
  int signal;
  int times;  // how often Stop is called
  int64_t exit_code;
  std::string out;
};

// Runs the command, stops it once the command has made its mark file, and
// exits 0 when Run gave what the case expects.
[[noreturn]] void runAndStop(StopCase c) {
  std::string mark =
      testing::TempDir() + "fq-stop-mark-" + std::to_string(getpid());
  std::filesystem::remove(mark);
  // A builtin makes the mark: no child of the shell may be running when the
  // stop comes, or its trap would wait for that child.
  c.command.replace(c.command.find("MARK "), 5, ": > " + mark + "; ");
  if (!InitStop()) {
    std::_Exit(2);
  }
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && !std::filesystem::exists(mark); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < c.times; ++i) {
      Stop(c.signal);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  ShellResult r = runner::Run(c.command, "");
  stopper.join();
  std::filesystem::remove(mark);
  std::fprintf(stderr, "exit %lld, out %s\n",
               static_cast<long long>(r.exit_code), r.stdout_text.c_str());
  std::_Exit(r.exit_code == c.exit_code && r.stdout_text == c.out ? 0 : 1);
}

TEST(RunDeathTest, AStopEndsTheCommandsWholeGroup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const StopCase cases[] = {
      {"int", "MARK sleep 30", SIGINT, 1, 128 + SIGINT, ""},
      // The background sleep is in the group too, so wait returns at once.
      {"group", "sleep 30 & MARK wait", SIGTERM, 1, 128 + SIGTERM, ""},
      // The shell's own trap runs and it exits 0; the step still counts as
      // stopped.
      {"trapped", "trap 'echo got; exit 0' TERM; sleep 30 & MARK wait", SIGTERM,
       1, 128 + SIGTERM, "got\n"},
      // Ignored: SIGKILL after the grace period.
      {"ignored", "trap '' TERM; MARK sleep 30", SIGTERM, 1, 128 + SIGTERM, ""},
      // Ignored, but a second stop sends SIGKILL at once.
      {"twice", "trap '' HUP; MARK sleep 30", SIGHUP, 2, 128 + SIGHUP, ""},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(runAndStop(c), testing::ExitedWithCode(0), "");
  }
}

// With 256 MiB of address space, half a GiB of output fails its step; the
// next step runs as usual. Exits 0 when both did as expected.
[[noreturn]] void runBeyondTheMemory() {
  rlimit limit = {256u << 20, 256u << 20};
  setrlimit(RLIMIT_AS, &limit);
  ShellResult big = runner::Run("head -c 536870912 /dev/zero", "");
  ShellResult next = runner::Run("echo next", "");
  std::fprintf(stderr, "%lld %s|%s", static_cast<long long>(big.exit_code),
               big.stderr_text.c_str(), next.stdout_text.c_str());
  const bool ok = big.exit_code == 1 && big.stdout_text.empty() &&
                  big.stderr_text == "capturing output: out of memory" &&
                  next.stdout_text == "next\n";
  std::_Exit(ok ? 0 : 1);
}

TEST(RunDeathTest, OutputBeyondTheMemoryFailsTheStepAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs more address space";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runBeyondTheMemory(), testing::ExitedWithCode(0), "");
}

TEST(RunDeathTest, NothingStartsAfterAStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string file = testing::TempDir() + "fq-not-started";
  std::filesystem::remove(file);
  EXPECT_EXIT(
      {
        InitStop();
        Stop(SIGHUP);
        ShellResult r = runner::Run("touch " + file, "");
        std::_Exit(r.exit_code == 128 + SIGHUP ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace fq::runner
