// File helpers, outcomes and child processes for the action tests.
#include "test_util.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fq::action::testing {

namespace fs = std::filesystem;

std::string outcome(const Expected<StringMap>& r) {
  return r.ok() ? "ok" : r.error().message();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A marker rather than an empty string, so that a test can tell a missing file from an empty
    // one.
    return "<missing>";
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  std::ofstream(path, std::ios::binary) << content;
  // The mode of a newly created file is cut by the umask, and an existing file keeps its old one;
  // chmod sets exactly the bits asked for.
  chmod(path.c_str(), mode);
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  // The mask 07777 keeps setuid, setgid and sticky besides the rwx bits. A failed stat gives 0,
  // the same as a file without any bits.
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code the iterator doesn't throw: a directory that can't be opened gives an empty
  // list.
  for (const auto& entry : fs::directory_iterator(path, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool isRoot() {
  return geteuid() == 0;
}

std::string inChild(const std::function<std::string()>& setup,
                    const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) {
    return "pipe failed";
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string problem = setup();
    std::string out = problem.empty() ? fn() : "setup: " + problem;
    ssize_t unused = write(fds[1], out.data(), out.size());
    (void)unused;
    // Leaves without running the exit handlers or flushing the stdio buffers copied from the
    // parent.
    _exit(0);
  }
  // The parent's copy of the write end must go, or the read below would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading to the end: a child whose text overfills the pipe would otherwise
  // block in write while the parent waits.
  waitpid(pid, &status, 0);
  return out;
}

std::string asUnprivileged(const std::string& dir,
                           const std::function<std::string()>& fn) {
  if (!isRoot()) {
    return inChild([] { return std::string(); }, fn);
  }
  // The iterator below yields only what lies under dir, so dir itself is handed over here. lchown
  // changes a symlink itself, not its target.
  lchown(dir.c_str(), kNobody, kNobody);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    lchown(it->path().c_str(), kNobody, kNobody);
  }
  return inChild(
      [] {
        // The user id goes last, since dropping the groups needs the rights that setuid gives up.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
            setuid(kNobody) != 0) {
          return std::string(strerror(errno));
        }
        return std::string();
      },
      fn);
}

}  // namespace fq::action::testing
