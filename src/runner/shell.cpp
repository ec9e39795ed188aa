// Run: starts `sh -c` with posix_spawnp and drains both output pipes with poll.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <vector>

#include "runner/runner.h"

extern char** environ;

namespace fq::runner {

namespace {

constexpr int64_t kStartFailed = 1;
constexpr int64_t kKilledBySignal = -1;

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

// The child's standard streams: /dev/null in, the two pipes out.
class SpawnSetup {
 public:
  SpawnSetup(const Pipe& out, const Pipe& err, const std::string& work_dir) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    ok_ = init(out, err, work_dir);
  }

  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }

  bool ok() const { return ok_; }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }

  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  bool init(const Pipe& out, const Pipe& err, const std::string& work_dir) {
    if (!work_dir.empty() && posix_spawn_file_actions_addchdir_np(
                                 &actions_, work_dir.c_str()) != 0) {
      return false;
    }
    return posix_spawn_file_actions_adddup2(&actions_, out.write_end.get(),
                                            STDOUT_FILENO) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, err.write_end.get(),
                                            STDERR_FILENO) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO,
                                            "/dev/null", O_RDONLY, 0) == 0 &&
           initSignals();
  }

  // The command gets a clean signal state whatever the calling thread
  // blocks or the server ignores (a pipeline must still die of SIGPIPE).
  bool initSignals() {
    sigset_t none, pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    return posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attr_, &pipe_only) == 0 &&
           posix_spawnattr_setflags(
               &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Appends what one read gives; closes the descriptor at end of file or on
// an error that is not an interruption.
void readOnce(Fd& fd, std::string& into) {
  char buf[32 * 1024];
  ssize_t n = read(fd.get(), buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    fd.Close();
  }
}

// Reads both pipes together until both reach end of file, so that a command
// filling one of them while we wait on the other cannot stall.
void drain(Fd& out, Fd& err, ShellResult& r) {
  while (out.get() >= 0 || err.get() >= 0) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Closing our ends lets a writing child end instead of blocking forever.
      out.Close();
      err.Close();
      return;
    }
    if (fds[0].revents != 0) {
      readOnce(out, r.stdout_text);
    }
    if (fds[1].revents != 0) {
      readOnce(err, r.stderr_text);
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

}  // namespace

ShellResult Run(const std::string& command, const std::string& work_dir,
                const EnvVars& env) {
  ShellResult r;
  Pipe out, err;
  if (!out.Open() || !err.Open()) {
    r.exit_code = kStartFailed;
    return r;
  }
  SpawnSetup setup(out, err, work_dir);
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command.c_str()), nullptr};
  std::optional<EnvBlock> block;
  if (!env.empty()) {
    block.emplace(env);
  }
  pid_t pid = 0;
  if (!setup.ok() || posix_spawnp(&pid, "sh", setup.actions(), setup.attr(),
                                  argv, block ? block->get() : environ) != 0) {
    r.exit_code = kStartFailed;
    return r;
  }
  // Only the child may hold the write ends, or end of file never comes.
  out.write_end.Close();
  err.write_end.Close();
  drain(out.read_end, err.read_end, r);
  r.exit_code = waitFor(pid);
  return r;
}

}  // namespace fq::runner
