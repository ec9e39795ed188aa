// The watchdog: a small process, forked once, that outlives this program
// just long enough to kill the trees of the shells still running when it
// died, even by SIGKILL, which no handler of ours can see.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runner/internal.h"

namespace fq::runner {

namespace {

constexpr size_t kMaxGuarded = 4096;

std::mutex start_mu;
bool started = false;
std::atomic<int> watch_fd{-1};

// The watchdog's own state, touched only in the forked child; static so that
// the child need not allocate.
pid_t guarded[kMaxGuarded];
size_t guarded_count = 0;
ProcTree tree;

void onMessage(int32_t msg) {
  if (msg > 0 && guarded_count < kMaxGuarded) {
    guarded[guarded_count++] = msg;
    return;
  }
  for (size_t i = 0; i < guarded_count; ++i) {
    if (guarded[i] == -msg) {
      guarded[i] = guarded[--guarded_count];
      return;
    }
  }
}

// Every message is one 4-byte write, which a pipe never splits, so a read
// of a multiple of 4 bytes holds whole messages.
[[noreturn]] void watchdogMain(int fd) {
  // Our descriptors, the listening socket included, must not outlive us here.
  if (fd > 0) {
    close_range(0, static_cast<unsigned>(fd) - 1, 0);
  }
  close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE}) {
    sigaction(sig, &ign, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_NAME, "fq-watchdog");
  int32_t msgs[256];
  for (;;) {
    ssize_t n = read(fd, msgs, sizeof msgs);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    for (ssize_t i = 0; i < n / 4; ++i) {
      onMessage(msgs[i]);
    }
  }
  tree.KillAll(guarded, guarded_count);
  _exit(0);
}

// Forks the watchdog with every signal blocked, so that no handler of ours
// runs in it before it ignores them.
int startWatchdog() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return -1;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    watchdogMain(fds[0]);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(fds[0]);
  if (pid < 0) {
    close(fds[1]);
    return -1;
  }
  return fds[1];
}

}  // namespace

int watchdogFd() {
  std::lock_guard<std::mutex> lock(start_mu);
  if (!started) {
    started = true;
    watch_fd.store(startWatchdog());
  }
  return watch_fd.load();
}

void unguard(pid_t pid) {
  int fd = watch_fd.load();
  int32_t msg = -static_cast<int32_t>(pid);
  if (fd >= 0 && write(fd, &msg, sizeof msg) != sizeof msg) {
    // The watchdog is gone: later shells die with their thread instead.
    watch_fd.store(-1);
  }
}

}  // namespace fq::runner
