// Runs the built binary in a fresh temporary directory and captures what it
// writes to each stream and its exit status.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fq::e2e {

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
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "fq-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    work_ = root_ / "work";
    std::filesystem::create_directory(work_);
  }

  void TearDown() override { std::filesystem::remove_all(root_); }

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
  Ran Spawn(std::vector<std::string> argv, const std::string& input,
            const std::string& stdout_path = "") {
    std::filesystem::path in = root_ / "stdin", out = root_ / "stdout",
                          err = root_ / "stderr";
    std::ofstream(in, std::ios::binary) << input;
    std::string out_path = stdout_path.empty() ? out.string() : stdout_path;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, work_.c_str());
    std::vector<char*> ptrs;
    for (std::string& a : argv) {
      ptrs.push_back(a.data());
    }
    ptrs.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, ptrs[0], &fa, nullptr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    Ran r;
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      return r;
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = stdout_path.empty() ? Read(out) : "";
    r.err = Read(err);
    return r;
  }

  std::string bin_;
  std::filesystem::path root_;
  std::filesystem::path work_;
};

// The run id, which differs on every run, as the text "<run id>".
inline std::string MaskRunID(const std::string& s) {
  static const std::regex uuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_replace(s, uuid, "<run id>");
}

}  // namespace fq::e2e
