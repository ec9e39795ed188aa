// Run: starts `sh -c` in a process group of its own, drains both output
// pipes with poll and ends the group, and what left it, when the program is
// asked to stop.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "runner/internal.h"
#include "runner/runner.h"

extern char** environ;

namespace fq::runner {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kStartFailed = 1;
constexpr int64_t kKilledBySignal = -1;
// After SIGKILL, how long a process that left the group may keep our pipes.
constexpr auto kAfterKill = std::chrono::milliseconds(500);
// While a stop is under way, how often a second signal is looked for.
constexpr int kStopTickMillis = 50;

// Closes the descriptor it holds when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  ~Fd() { Close(); }

  int get() const { return fd_; }

  int* out() { return &fd_; }

  void Close() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

// A pipe whose ends are closed on exec, so that a child started by another
// thread never holds our write end open.
struct Pipe {
  Fd read_end, write_end;

  bool Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return false;
    }
    *read_end.out() = fds[0];
    *write_end.out() = fds[1];
    return true;
  }
};

// "sh" on the search path, as the shell's own lookup would find it; empty
// when there is none.
std::string findShell() {
  const char* path = getenv("PATH");
  std::string_view dirs =
      path != nullptr && *path != '\0' ? path : "/bin:/usr/bin";
  for (;;) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? "." : std::string(dir)) + "/sh";
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      return "";
    }
    dirs.remove_prefix(colon + 1);
  }
}

// What the child was doing when it could not go on to exec.
enum class Stage : int { kGroup, kDeathSignal, kStdin, kStreams, kDir, kExec };

// The child's last word when it cannot exec.
struct ChildFailure {
  Stage stage;
  int err;
};

// Everything the child needs, prepared before vfork: the child shares our
// memory and may only make system calls.
struct ChildPlan {
  const char* shell;
  char* const* argv;
  char* const* envp;
  const char* work_dir;  // nullptr: stay where we are
  int out_fd, err_fd;
  int status_fd;  // closed by a successful exec; else a ChildFailure
  int watch_fd;   // the watchdog's pipe, or -1: die with the thread instead
  pid_t parent;
};

// A pipe rather than our shared memory, so that it holds even where vfork is
// a plain fork (sanitizers).
[[noreturn]] void childFailed(const ChildPlan& c, Stage stage) {
  ChildFailure f{stage, errno};
  ssize_t ignored = write(c.status_fd, &f, sizeof f);
  static_cast<void>(ignored);
  _exit(127);
}

// Guarded by the watchdog when there is one, else by death with the thread
// that started us; false when that cannot be armed.
bool armGuard(const ChildPlan& c) {
  if (c.watch_fd >= 0) {
    int32_t me = getpid();
    return write(c.watch_fd, &me, sizeof me) == sizeof me ||
           prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
  }
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    return false;
  }
  // We died before the death signal was armed.
  errno = ESRCH;
  return getppid() == c.parent;
}

// Only 0, 1 and 2 cross the exec, whatever another thread opened without
// close-on-exec; the status pipe closes by exec itself.
void closeInherited(int status_fd) {
  if (status_fd > STDERR_FILENO + 1) {
    close_range(STDERR_FILENO + 1, static_cast<unsigned>(status_fd) - 1, 0);
  }
  close_range(static_cast<unsigned>(status_fd) + 1, ~0U, 0);
}

void resetSignals() {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    sigaction(sig, &dfl, nullptr);
  }
}

// In the child after vfork: its own process group, guarded against our
// death, the subreaper of what it starts (so that nothing leaves its tree
// while it lives), a clean signal state (a pipeline must still die of
// SIGPIPE, which we ignore), then exec.
[[noreturn]] void childMain(const ChildPlan& c) {
  resetSignals();
  if (setpgid(0, 0) != 0 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    childFailed(c, Stage::kGroup);
  }
  if (!armGuard(c)) {
    childFailed(c, Stage::kDeathSignal);
  }
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    childFailed(c, Stage::kStdin);
  }
  if (dup2(in, STDIN_FILENO) < 0 || dup2(c.out_fd, STDOUT_FILENO) < 0 ||
      dup2(c.err_fd, STDERR_FILENO) < 0) {
    childFailed(c, Stage::kStreams);
  }
  if (c.work_dir != nullptr && chdir(c.work_dir) != 0) {
    childFailed(c, Stage::kDir);
  }
  closeInherited(c.status_fd);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(c.shell, c.argv, c.envp);
  childFailed(c, Stage::kExec);
}

// Why the child could not start, in the words of the failed call.
std::string failureText(const ChildFailure& f, const ChildPlan& plan) {
  switch (f.stage) {
    case Stage::kGroup:
      return base::SysError("setpgid", "sh", f.err).message();
    case Stage::kDeathSignal:
      return base::SysError("prctl", "death signal", f.err).message();
    case Stage::kStdin:
      return base::SysError("open", "/dev/null", f.err).message();
    case Stage::kStreams:
      return base::SysError("dup2", "output pipes", f.err).message();
    case Stage::kDir:
      return base::SysError("chdir", plan.work_dir, f.err).message();
    case Stage::kExec:
      break;
  }
  return base::SysError("exec", plan.shell, f.err).message();
}

// Empty when the child reported no failure before its exec, else why.
std::string execFailure(int status_fd, const ChildPlan& plan) {
  ChildFailure f{};
  ssize_t n;
  while ((n = read(status_fd, &f, sizeof f)) < 0 && errno == EINTR) {
  }
  if (n == 0) {
    return "";
  }
  if (n != sizeof f) {
    f = {Stage::kExec, n < 0 ? errno : EIO};
  }
  return failureText(f, plan);
}

// Starts the child; its pid, or -1 with why in failure. All signals stay
// blocked in this thread until the child has exec'd, so no handler of ours
// ever runs in the child.
pid_t spawn(ChildPlan& plan, std::string& failure) {
  Pipe status;
  if (!status.Open()) {
    failure = base::SysError("pipe", "for the status", errno).message();
    return -1;
  }
  plan.status_fd = status.write_end.get();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = vfork();
  int err = errno;
  if (pid == 0) {
    childMain(plan);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  status.write_end.Close();
  if (pid < 0) {
    failure = base::SysError("fork", "sh", err).message();
    return -1;
  }
  failure = execFailure(status.read_end.get(), plan);
  if (!failure.empty()) {
    unguard(pid);
    int ignored;
    waitpid(pid, &ignored, 0);
    return -1;
  }
  return pid;
}

// The child's process group, and the groups of what left it, under a
// possible stop: the stop's signal first, SIGKILL after the grace period or
// on a second stop.
class Watch {
 public:
  explicit Watch(pid_t pgid) : pgid_(pgid) {}

  // How long poll may wait: forever until a stop, then in short ticks.
  int timeout() const { return sent_ == 0 ? -1 : kStopTickMillis; }

  // The stop descriptor to wait on, until the stop has been seen.
  int stopFd() const { return sent_ == 0 ? StopFd() : -1; }

  int stopSignal() const { return signal_; }

  // Acts on a stop; true once even SIGKILL has had its time.
  bool check() {
    if (sent_ == 0) {
      signal_ = StopSignal();
      if (signal_ == 0) {
        return false;
      }
      send(signal_, std::chrono::milliseconds(kStopGraceMillis));
    }
    if (sent_ != SIGKILL && (stopCount() > 1 || Clock::now() >= deadline_)) {
      send(SIGKILL, kAfterKill);
    }
    return sent_ == SIGKILL && Clock::now() >= deadline_;
  }

  void kill() { send(SIGKILL, kAfterKill); }

 private:
  void send(int sig, Clock::duration wait) {
    signalTree(sig);
    ::kill(-pgid_, sig);
    sent_ = sig;
    deadline_ = Clock::now() + wait;
  }

  // What the command started in sessions or groups of their own is still
  // under the shell, its subreaper, and goes with it. The tree is read before
  // anything in it is signalled, while nothing has left it yet.
  void signalTree(int sig) {
    if (tree_ == nullptr) {
      tree_.reset(new (std::nothrow) ProcTree);
    }
    if (tree_ == nullptr) {
      return;
    }
    if (sig == SIGKILL) {
      // What the first signal saw too: it may have left the tree, or moved
      // to a group of its own, when the shell ended.
      tree_->Signal(SIGKILL);
      tree_->KillAll(&pgid_, 1);
      return;
    }
    tree_->Read(&pgid_, 1);
    tree_->Signal(sig);
  }

  pid_t pgid_;
  std::unique_ptr<ProcTree> tree_;
  int signal_ = 0;
  int sent_ = 0;
  Clock::time_point deadline_;
};

// One read from a pipe into its capture; closes the pipe at end of file or
// on an error other than an interruption.
void readOnce(Fd& fd, Capture& into, bool& no_memory) {
  ssize_t n = into.ReadFrom(fd.get());
  if (n < 0 && errno == ENOMEM) {
    no_memory = true;
  }
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
    fd.Close();
  }
}

// The running child: its pipes, its exit, and what was captured.
struct Child {
  pid_t pid;
  Fd out, err;
  Fd exited;  // a pidfd, readable once the child has ended
  Capture out_text, err_text;
  bool no_memory = false;
};

bool pollChild(Child& c, Watch& w) {
  pollfd fds[4] = {{c.out.get(), POLLIN, 0},
                   {c.err.get(), POLLIN, 0},
                   {c.exited.get(), POLLIN, 0},
                   {w.stopFd(), POLLIN, 0}};
  if (poll(fds, 4, w.timeout()) < 0) {
    return errno == EINTR;
  }
  if (fds[0].revents != 0) {
    readOnce(c.out, c.out_text, c.no_memory);
  }
  if (fds[1].revents != 0) {
    readOnce(c.err, c.err_text, c.no_memory);
  }
  if (fds[2].revents != 0) {
    c.exited.Close();
  }
  return true;
}

// Reads both pipes together until both reach end of file and the child has
// ended, so that a command filling one pipe while we wait on the other
// cannot stall, and a stop reaches the group even while nothing is written.
void supervise(Child& c, Watch& w) {
  while (c.out.get() >= 0 || c.err.get() >= 0 || c.exited.get() >= 0) {
    bool gave_up = !pollChild(c, w) || w.check();
    if (c.no_memory) {
      w.kill();
    }
    if (gave_up || c.no_memory) {
      // Closing our ends lets a writing child end instead of blocking.
      c.out.Close();
      c.err.Close();
      c.exited.Close();
    }
  }
}

int64_t waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return kStartFailed;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kKilledBySignal;
}

bool clearedName(std::string_view entry,
                 const std::vector<std::string>& cleared) {
  for (const std::string& prefix : cleared) {
    if (entry.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

// The environment block: the inherited variables, those named in env
// replaced and those of the cleared prefixes left out, then env's. Pointers
// point into the strings held here.
class EnvBlock {
 public:
  EnvBlock(const EnvVars& env, const std::vector<std::string>& cleared) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (!clearedName(entry, cleared) &&
          !env.contains(std::string(entry.substr(0, entry.find('='))))) {
        ptrs_.push_back(*e);
      }
    }
    for (const auto& [name, value] : env) {
      owned_.push_back(name + "=" + value);
    }
    for (std::string& entry : owned_) {
      ptrs_.push_back(entry.data());
    }
    ptrs_.push_back(nullptr);
  }

  char** get() { return ptrs_.data(); }

 private:
  std::vector<std::string> owned_;
  std::vector<char*> ptrs_;
};

ShellResult finish(Child& c, const Watch& w) {
  ShellResult r;
  unguard(c.pid);
  r.exit_code = waitFor(c.pid);
  if (w.stopSignal() != 0) {
    r.exit_code = 128 + w.stopSignal();
  }
  if (c.no_memory || !c.out_text.Take(r.stdout_text) ||
      !c.err_text.Take(r.stderr_text)) {
    r.stdout_text = std::string();
    r.stderr_text = "capturing output: out of memory";
    r.exit_code = kStartFailed;
  }
  return r;
}

// A command that never ran: stopped before it began, or failed to start,
// saying why.
ShellResult notStarted(const std::string& why) {
  ShellResult r;
  if (StopSignal() != 0) {
    r.exit_code = 128 + StopSignal();
    return r;
  }
  r.exit_code = kStartFailed;
  r.stderr_text = "cannot start sh: " + why;
  return r;
}

}  // namespace

ShellResult Run(const std::string& command, const std::string& work_dir,
                const EnvVars& env, const std::vector<std::string>& cleared) {
  if (StopSignal() != 0) {
    return notStarted("");
  }
  std::string shell = findShell();
  if (shell.empty()) {
    return notStarted("no sh on the search path");
  }
  Pipe out, err;
  if (!out.Open() || !err.Open()) {
    return notStarted(
        base::SysError("pipe", "for the output", errno).message());
  }
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command.c_str()), nullptr};
  EnvBlock block(env, cleared);
  ChildPlan plan{shell.c_str(),
                 argv,
                 block.get(),
                 work_dir.empty() ? nullptr : work_dir.c_str(),
                 out.write_end.get(),
                 err.write_end.get(),
                 -1,
                 watchdogFd(),
                 getpid()};
  Child c;
  std::string failure;
  c.pid = spawn(plan, failure);
  if (c.pid < 0) {
    return notStarted(failure);
  }
  // Only the child may hold the write ends, or end of file never comes.
  out.write_end.Close();
  err.write_end.Close();
  std::swap(*c.out.out(), *out.read_end.out());
  std::swap(*c.err.out(), *err.read_end.out());
  *c.exited.out() = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
  Watch w(c.pid);
  supervise(c, w);
  return finish(c, w);
}

}  // namespace fq::runner
