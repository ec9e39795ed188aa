// Run: starts `sh -c` in a process group of its own, drains both output
// pipes with poll and ends the group when the program is asked to stop.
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
#include <optional>
#include <string_view>
#include <vector>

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

// The environment a command starts with: ours, unchanged.
// Everything the child needs, prepared before vfork: the child shares our
// memory and may only make system calls.
struct ChildPlan {
  const char* shell;
  char* const* argv;
  char* const* envp;
  const char* work_dir;  // nullptr: stay where we are
  int out_fd, err_fd;
  int status_fd;  // closed by a successful exec; else the child's errno
  pid_t parent;
};

// The child's last word when it cannot exec. A pipe rather than our shared
// memory, so that it holds even where vfork is a plain fork (sanitizers).
[[noreturn]] void childFailed(const ChildPlan& c) {
  int err = errno;
  ssize_t ignored = write(c.status_fd, &err, sizeof err);
  static_cast<void>(ignored);
  _exit(127);
}

// In the child after vfork: its own process group, death with the thread
// that started it, a clean signal state (a pipeline must still die of
// SIGPIPE, which we ignore), then exec.
[[noreturn]] void childMain(const ChildPlan& c) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
    sigaction(sig, &dfl, nullptr);
  }
  int in = -1;
  if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
      (in = open("/dev/null", O_RDONLY)) < 0 || dup2(in, STDIN_FILENO) < 0 ||
      dup2(c.out_fd, STDOUT_FILENO) < 0 || dup2(c.err_fd, STDERR_FILENO) < 0 ||
      (c.work_dir != nullptr && chdir(c.work_dir) != 0)) {
    childFailed(c);
  }
  if (getppid() != c.parent) {
    // We died before the death signal was armed.
    childFailed(c);
  }
  if (in > STDERR_FILENO) {
    close(in);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(c.shell, c.argv, c.envp);
  childFailed(c);
}

// True when the child reported no failure before its exec.
bool execSucceeded(int status_fd) {
  int err = 0;
  ssize_t n;
  while ((n = read(status_fd, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  return n == 0;
}

// Starts the child; its pid, or -1 when it could not be started. All
// signals stay blocked in this thread until the child has exec'd, so no
// handler of ours ever runs in the child.
pid_t spawn(ChildPlan& plan) {
  Pipe status;
  if (!status.Open()) {
    return -1;
  }
  plan.status_fd = status.write_end.get();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = vfork();
  if (pid == 0) {
    childMain(plan);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  status.write_end.Close();
  if (pid > 0 && !execSucceeded(status.read_end.get())) {
    int ignored;
    waitpid(pid, &ignored, 0);
    return -1;
  }
  return pid;
}

// The child's process group under a possible stop: the stop's signal first,
// SIGKILL after the grace period or on a second stop.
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
    ::kill(-pgid_, sig);
    sent_ = sig;
    deadline_ = Clock::now() + wait;
  }

  pid_t pgid_;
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

// The environment block: the inherited variables, those named in env
// replaced, then env's. Pointers point into the strings held here.
class EnvBlock {
 public:
  explicit EnvBlock(const EnvVars& env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (!env.contains(std::string(entry.substr(0, entry.find('='))))) {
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

ShellResult notStarted() {
  ShellResult r;
  r.exit_code = StopSignal() != 0 ? 128 + StopSignal() : kStartFailed;
  return r;
}

}  // namespace

ShellResult Run(const std::string& command, const std::string& work_dir,
                const EnvVars& env) {
  std::string shell = findShell();
  Pipe out, err;
  if (StopSignal() != 0 || shell.empty() || !out.Open() || !err.Open()) {
    return notStarted();
  }
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command.c_str()), nullptr};
  std::optional<EnvBlock> block;
  if (!env.empty()) {
    block.emplace(env);
  }
  ChildPlan plan{shell.c_str(),
                 argv,
                 block ? block->get() : environ,
                 work_dir.empty() ? nullptr : work_dir.c_str(),
                 out.write_end.get(),
                 err.write_end.get(),
                 -1,
                 getpid()};
  Child c;
  c.pid = spawn(plan);
  if (c.pid < 0) {
    return notStarted();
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
