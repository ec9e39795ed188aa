// What the runner's files share behind runner.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace fq::runner {

// How many times Stop was called.
int stopCount();

// One process as /proc shows it.
struct Proc {
  pid_t pid, ppid, pgrp;
  bool zombie;
};

// The processes under a step's shell, which is its children's subreaper, so
// that what a command started stays under it, a new session included, while
// the shell lives. Its buffers are fixed and its calls allocate nothing: the
// watchdog uses it in a forked child. Large; allocate it, never on a stack.
class ProcTree {
 public:
  static constexpr size_t kMaxProcs = 16384;

  // Reads /proc and keeps the roots and everything under them.
  void Read(const pid_t* roots, size_t n);

  // Sends sig to every process, and every process group, seen under the
  // roots by the last Read.
  void Signal(int sig) const;

  // Stops everything under the roots until the tree holds still, then kills
  // each process and each group seen, the roots' own groups included.
  void KillAll(const pid_t* roots, size_t n);

 private:
  void readTable();

  Proc all_[kMaxProcs];
  size_t all_count_ = 0;
  Proc under_[kMaxProcs];
  size_t count_ = 0;
};

// The write end of the watchdog's pipe, started on first use: a process that
// kills the registered shells' trees once the pipe closes, that is once this
// program has died however it died. -1 when there is no watchdog.
int watchdogFd();

// Tells the watchdog that the shell pid needs no guarding any more. pid must
// not be reaped yet, or another process could have taken its number.
void unguard(pid_t pid);

// A command's output, held once: small outputs in a string, large ones in
// chunks mapped from the system that Take hands over one by one, so the
// whole text and its copy never both exist.
class Capture {
 public:
  Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture();

  // Reads once from fd into the buffer. Returns the read's result (bytes,
  // 0 at end of file, -1 with errno), or -1 with ENOMEM when no memory is
  // left for the text.
  ssize_t ReadFrom(int fd);

  // The whole text; false (and an empty out) when it cannot be allocated.
  bool Take(std::string& out);

 private:
  struct Chunk {
    char* data;
    size_t used;
  };

  ssize_t readDirect(int fd);
  ssize_t readChunked(int fd);
  bool addChunk();
  void release();

  std::string small_;
  std::vector<Chunk> chunks_;
};

}  // namespace fq::runner
