// The processes under a step's shell, read from /proc with system calls only:
// the watchdog walks them in a forked child, where nothing may allocate.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runner/internal.h"

namespace fq::runner {

namespace {

// How many passes may find new processes before the freeze gives up
// waiting for a forking tree to hold still.
constexpr int kFreezeRounds = 50;

struct Dirent64 {
  ino64_t ino;
  off64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

// Reads the decimal number at p and moves p past it and one blank.
pid_t parseNumber(const char*& p, const char* end) {
  pid_t n = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
  }
  if (p < end) {
    ++p;
  }
  return n;
}

bool isNumber(const char* s) {
  if (*s == '\0') {
    return false;
  }
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') {
      return false;
    }
  }
  return true;
}

// Parent, group and state from /proc/<name>/stat: "pid (comm) S ppid pgrp".
// The command name may hold blanks and parentheses, so the last ")" counts.
bool readStat(const char* name, Proc& p) {
  char path[64] = "/proc/";
  size_t len = 6;
  for (; *name != '\0' && len < sizeof path - 8; ++name) {
    path[len++] = *name;
  }
  for (const char* s = "/stat"; *s != '\0'; ++s) {
    path[len++] = *s;
  }
  path[len] = '\0';
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  const char* end = buf + (n > 0 ? n : 0);
  const char* paren = end;
  while (paren > buf && *(paren - 1) != ')') {
    --paren;
  }
  if (paren == buf || end - paren < 4) {
    return false;
  }
  const char* at = buf;
  p.pid = parseNumber(at, end);
  at = paren + 1;  // the state letter
  p.zombie = at[0] == 'Z' || at[0] == 'X';
  at += 2;
  p.ppid = parseNumber(at, end);
  p.pgrp = parseNumber(at, end);
  return p.pid > 0;
}

bool contains(const pid_t* list, size_t n, pid_t pid) {
  for (size_t i = 0; i < n; ++i) {
    if (list[i] == pid) {
      return true;
    }
  }
  return false;
}

}  // namespace

void ProcTree::readTable() {
  all_count_ = 0;
  int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return;
  }
  alignas(Dirent64) char buf[8192];
  long n;
  while ((n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
    for (long at = 0; at < n;) {
      const Dirent64* d = reinterpret_cast<const Dirent64*>(buf + at);
      at += d->reclen;
      if (all_count_ < kMaxProcs && isNumber(d->name) &&
          readStat(d->name, all_[all_count_])) {
        ++all_count_;
      }
    }
  }
  close(dir);
}

void ProcTree::Read(const pid_t* roots, size_t n) {
  readTable();
  count_ = 0;
  pid_t marked[kMaxProcs];
  size_t marked_count = 0;
  for (size_t i = 0; i < n && marked_count < kMaxProcs; ++i) {
    marked[marked_count++] = roots[i];
  }
  // Each pass adds the children of what is marked; a tree settles within
  // as many passes as it is deep.
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = 0; i < all_count_; ++i) {
      const Proc& p = all_[i];
      if (contains(marked, marked_count, p.ppid) &&
          !contains(marked, marked_count, p.pid) && marked_count < kMaxProcs) {
        marked[marked_count++] = p.pid;
        grew = true;
      }
    }
  }
  for (size_t i = 0; i < all_count_; ++i) {
    if (contains(marked, marked_count, all_[i].pid)) {
      under_[count_++] = all_[i];
    }
  }
}

void ProcTree::Signal(int sig) const {
  for (size_t i = 0; i < count_; ++i) {
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) {
      seen = under_[j].pgrp == under_[i].pgrp;
    }
    if (!seen && under_[i].pgrp > 1) {
      kill(-under_[i].pgrp, sig);
    }
    if (!under_[i].zombie) {
      kill(under_[i].pid, sig);
    }
  }
}

void ProcTree::KillAll(const pid_t* roots, size_t n) {
  // Frozen first, so that nothing forks or is handed to another parent
  // while the tree is being read.
  size_t last = 0;
  for (int round = 0; round < kFreezeRounds; ++round) {
    Read(roots, n);
    for (size_t i = 0; i < count_; ++i) {
      if (!under_[i].zombie) {
        kill(under_[i].pid, SIGSTOP);
      }
    }
    if (round > 0 && count_ == last) {
      break;
    }
    last = count_;
  }
  for (size_t i = 0; i < n; ++i) {
    kill(-roots[i], SIGKILL);
  }
  Signal(SIGKILL);
}

}  // namespace fq::runner
