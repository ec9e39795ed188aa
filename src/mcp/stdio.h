// The stdio transport's pieces: the fixed-buffer line reader, the response
// writer and the serving loop over any pair of file descriptors. Private to
// src/mcp.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "mcp/mcp.h"
#include "mcp/rpc.h"

namespace fq::mcp {

// The longest line, in bytes before its line feed, is one less than this.
inline constexpr size_t kLineBufferSize = 1 << 20;

// Reads lines from a file descriptor through one buffer of kLineBufferSize
// bytes, allocated once and never grown.
class LineReader {
 public:
  explicit LineReader(int fd);

  // The next line without its line feed and without one carriage return
  // before it; the last line needs no line feed. nullopt at the end of the
  // input. Fails on a read error and on a line of kLineBufferSize bytes or
  // more. The text stays valid until the next call.
  Expected<std::optional<std::string_view>> Next();

 private:
  std::string_view take(size_t end, size_t next);

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;    // first byte of the current line
  size_t scanned_ = 0;  // bytes before this hold no line feed
  size_t end_ = 0;      // end of the bytes read
  bool eof_ = false;
};

// Writes the response as compact JSON and a line feed with a single write
// (continued after a partial write or a signal). Its outcome is not examined.
void writeResponseLine(int fd, const JSONRPCResponse& resp);

// Answers every line of in_fd on out_fd, one after the other, until the input
// ends (success) or cannot be read (the error). Notifications are dispatched
// without an answer.
Expected<void> serveLines(int in_fd, int out_fd, const ServerOptions& opts);

}  // namespace fq::mcp
