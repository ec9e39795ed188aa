// The fixture of the tests that interrupt the built program from outside:
// starting it with chosen standard streams, waiting for its step processes
// within a bound, and its run record.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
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
    int null_fd = in_fd >= 0 ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = Launch(argv, in_fd >= 0 ? in_fd : null_fd, out_fd);
    if (null_fd >= 0) {
      close(null_fd);
    }
    EXPECT_GT(pid, 0) << "cannot start " << bin_;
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
    pid_t pid = 0;
    if (!test::eventually([&] { return (pid = PidIn(name)) > 0; }, kBound)) {
      ADD_FAILURE() << name << " never written";
    }
    return pid;
  }

  // Waits, within the bound, until the process is gone.
  bool AwaitGone(pid_t pid) {
    return test::eventually([&] { return gone(pid); }, kBound);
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
