// The fixture of the tests that interrupt the built program from outside:
// starting it with chosen standard streams, waiting for it and its step
// processes within a bound, and its run record.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e.h"

namespace fq::e2e {

constexpr auto kBound = std::chrono::seconds(15);

// True when no process has the pid, or only its unreaped remains do.
inline bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return true;
  }
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() &&
         line[paren + 2] == 'Z';
}

class Interrupted : public BinaryTest {
 protected:
  void TearDown() override {
    // Nothing of a failed test may linger: its step processes go too.
    for (const char* f : {"sh.pid", "sleep.pid"}) {
      pid_t pid = PidIn(f);
      if (pid > 0 && !gone(pid)) {
        kill(pid, SIGKILL);
      }
    }
    BinaryTest::TearDown();
  }

  // Starts the binary in the work directory; its input comes from in_fd (or
  // /dev/null), its output goes to out_fd (or a file) and standard error to a
  // file.
  pid_t Start(const std::vector<std::string>& args, int in_fd = -1,
              int out_fd = -1) {
    std::vector<std::string> argv = {bin_};
    argv.insert(argv.end(), args.begin(), args.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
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
    EXPECT_EQ(posix_spawn(&pid, ptrs[0], &fa, nullptr, ptrs.data(), environ),
              0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // The pid a step wrote to a file, or 0 while there is none.
  pid_t PidIn(const std::string& name) {
    std::ifstream in(work_ / name);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  // Waits, within the bound, until the step has written its pid file.
  pid_t AwaitPid(const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pid_t pid = PidIn(name); pid > 0) {
        return pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << name << " never written";
    return 0;
  }

  // The wait status of the process, which must end within the bound.
  int Finish(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the program did not end";
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
  }

  // Waits, within the bound, until the process is gone.
  bool AwaitGone(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!gone(pid)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  nlohmann::json Record() {
    std::filesystem::path runs = work_ / ".farrowquill" / "runs";
    for (const std::filesystem::directory_entry& e :
         std::filesystem::directory_iterator(runs)) {
      return nlohmann::json::parse(Read(e.path() / "result.json"), nullptr,
                                   false);
    }
    return nullptr;
  }
};

// A port that was free a moment ago on 127.0.0.1.
inline uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Posts one request to the SSE server, retrying the connection while the
// server starts; the whole reply as read until the server closes, empty when
// none came.
inline std::string post(uint16_t port, const std::string& body) {
  const std::string req =
      "POST /message HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (int attempt = 0; attempt < 500; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    timeval limit = {15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string reply;
      if (write(fd, req.data(), req.size()) ==
          static_cast<ssize_t>(req.size())) {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
          reply.append(buf, static_cast<size_t>(n));
        }
      }
      close(fd);
      return reply;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

}  // namespace fq::e2e
