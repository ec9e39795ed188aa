// What the runner's files share behind runner.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace fq::runner {

// How many times Stop was called.
int stopCount();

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
