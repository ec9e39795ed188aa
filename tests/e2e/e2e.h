// Runs the built binary in a fresh temporary directory and captures what it
// writes to each stream and its exit status, or starts it and waits for it
// within a bound.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace fq::e2e {

constexpr auto kBound = std::chrono::seconds(15);

struct Ran {
  std::string out;
  std::string err;
  int status = -1;
};

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("FQ_BIN");
    ASSERT_NE(bin, nullptr) << "FQ_BIN names the binary under test";
    bin_ = bin;
    std::filesystem::create_directory(work_);
  }

  void Write(const std::string& name, const std::string& content) {
    std::ofstream(work_ / name, std::ios::binary) << content;
  }

  std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs the binary in the work directory; stdout_path replaces the capture
  // of standard output (for instance with /dev/full).
  Ran Run(const std::vector<std::string>& args, const std::string& input = "",
          const std::string& stdout_path = "") {
    std::vector<std::string> argv = {bin_};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, input, stdout_path);
  }

  // Runs a program from the search path in the work directory.
  Ran Spawn(const std::vector<std::string>& argv, const std::string& input,
            const std::string& stdout_path = "") {
    std::filesystem::path in = root_ / "stdin", out = root_ / "stdout";
    std::ofstream(in, std::ios::binary) << input;
    int in_fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    int out_fd = open(stdout_path.empty() ? out.c_str() : stdout_path.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = Launch(argv, in_fd, out_fd);
    close(in_fd);
    close(out_fd);
    Ran r;
    if (pid < 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      return r;
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = stdout_path.empty() ? Read(out) : "";
    r.err = Read(root_ / "stderr");
    return r;
  }

  // Starts a program from the search path in the work directory with its
  // input from in_fd, its output to out_fd (or the file root_/stdout) and
  // standard error to the file root_/stderr; -1 when it cannot start.
  pid_t Launch(std::vector<std::string> argv, int in_fd, int out_fd = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    if (out_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, (root_ / "stdout").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&fa, 2, (root_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, work_.c_str());
    std::vector<char*> ptrs;
    for (std::string& a : argv) {
      ptrs.push_back(a.data());
    }
    ptrs.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, ptrs[0], &fa, nullptr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  // The wait status of the process, which must end within the bound; past
  // it, the process is killed and the test fails.
  int Finish(pid_t pid, std::chrono::milliseconds bound = kBound) {
    int status = 0;
    if (!test::eventually([&] { return waitpid(pid, &status, WNOHANG) != 0; },
                          bound)) {
      ADD_FAILURE() << "the program did not end within the bound: killed";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    return status;
  }

  std::string bin_;
  test::TempDir tmp_;
  std::filesystem::path root_ = tmp_.path();
  std::filesystem::path work_ = root_ / "work";
};

// The run id, which differs on every run, as the text "<run id>".
inline std::string MaskRunID(const std::string& s) {
  static const std::regex uuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_replace(s, uuid, "<run id>");
}

}  // namespace fq::e2e
