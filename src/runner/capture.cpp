// Capture: a command's output held once, in a string while small and in
// mapped chunks once large.
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "runner/internal.h"

namespace fq::runner {

namespace {

// Below this a plain string grows by copying, which is cheap; above it the
// copies would double the memory, so the text goes to chunks.
constexpr size_t kDirectLimit = 1 << 20;
constexpr size_t kChunkSize = 8 << 20;

}  // namespace

Capture::~Capture() {
  release();
}

void Capture::release() {
  for (const Chunk& c : chunks_) {
    munmap(c.data, kChunkSize);
  }
  chunks_.clear();
}

ssize_t Capture::ReadFrom(int fd) {
  if (chunks_.empty() && small_.size() < kDirectLimit) {
    return readDirect(fd);
  }
  return readChunked(fd);
}

ssize_t Capture::readDirect(int fd) {
  char buf[32 * 1024];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    try {
      small_.append(buf, static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return -1;
    }
  }
  return n;
}

bool Capture::addChunk() {
  void* p = mmap(nullptr, kChunkSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    return false;
  }
  try {
    chunks_.push_back({static_cast<char*>(p), 0});
  } catch (const std::bad_alloc&) {
    munmap(p, kChunkSize);
    return false;
  }
  return true;
}

ssize_t Capture::readChunked(int fd) {
  if ((chunks_.empty() || chunks_.back().used == kChunkSize) && !addChunk()) {
    errno = ENOMEM;
    return -1;
  }
  Chunk& c = chunks_.back();
  ssize_t n = read(fd, c.data + c.used, kChunkSize - c.used);
  if (n > 0) {
    c.used += static_cast<size_t>(n);
  }
  return n;
}

bool Capture::Take(std::string& out) {
  out.clear();
  if (chunks_.empty()) {
    out.swap(small_);
    return true;
  }
  size_t total = small_.size();
  for (const Chunk& c : chunks_) {
    total += c.used;
  }
  try {
    // Pages of the reserved text are touched only as chunks are copied in
    // and given back, so the text is held about once throughout.
    out.reserve(total);
  } catch (const std::bad_alloc&) {
    release();
    small_ = std::string();
    return false;
  }
  out.append(small_);
  small_ = std::string();
  for (Chunk& c : chunks_) {
    out.append(c.data, c.used);
    munmap(c.data, kChunkSize);
    c.data = nullptr;
  }
  chunks_.clear();
  return true;
}

}  // namespace fq::runner
