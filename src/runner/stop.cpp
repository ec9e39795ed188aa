// The process-wide stop: set from a signal handler, read by every running
// command.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "base/base.h"
#include "runner/internal.h"
#include "runner/runner.h"

namespace fq::runner {

namespace {

std::atomic<int> stop_signal{0};
std::atomic<int> stop_count{0};
// An eventfd that is never read: once written it stays readable, which wakes
// every waiting command and server loop, however many there are.
std::atomic<int> stop_fd{-1};

}  // namespace

bool InitStop() {
  if (stop_fd.load() >= 0) {
    return true;
  }
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  stop_fd.store(fd);
  base::SetStopFd(fd);
  return fd >= 0;
}

void Stop(int signo) {
  int none = 0;
  stop_signal.compare_exchange_strong(none, signo);
  stop_count.fetch_add(1);
  int fd = stop_fd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    static_cast<void>(ignored);
  }
}

int StopSignal() {
  return stop_signal.load();
}

int StopFd() {
  return stop_fd.load();
}

int stopCount() {
  return stop_count.load();
}

}  // namespace fq::runner
