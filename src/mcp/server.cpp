// The stdio transport: one JSON-RPC request per input line, one response per
// output line, strictly in turn.
#include "mcp/server.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "base/base.h"
#include "mcp/mcp.h"
#include "runner/runner.h"

namespace fq::mcp {

namespace {

// Waits until fd has input; false when a stop by signal came first.
bool waitForInput(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {runner::StopFd(), POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  return runner::StopSignal() == 0;
}

}  // namespace

LineReader::LineReader(int fd)
    : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(kLineBufferSize)) {}

std::string_view LineReader::take(size_t end, size_t next) {
  std::string_view line(buf_.get() + start_, end - start_);
  start_ = scanned_ = next;
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return line;
}

Expected<std::optional<std::string_view>> LineReader::Next() {
  for (;;) {
    const char* data = buf_.get();
    const void* nl = std::memchr(data + scanned_, '\n', end_ - scanned_);
    if (nl != nullptr) {
      size_t at = static_cast<const char*>(nl) - data;
      return std::optional<std::string_view>(take(at, at + 1));
    }
    scanned_ = end_;
    if (eof_) {
      if (start_ == end_) {
        return std::optional<std::string_view>();
      }
      return std::optional<std::string_view>(take(end_, end_));
    }
    if (start_ > 0) {
      // Move the unfinished line to the front to make room behind it.
      std::memmove(buf_.get(), data + start_, end_ - start_);
      end_ -= start_;
      scanned_ = end_;
      start_ = 0;
    }
    if (end_ == kLineBufferSize) {
      return Error("reading request: line too long (" +
                   std::to_string(kLineBufferSize) + " bytes or more)");
    }
    if (!waitForInput(fd_)) {
      return std::optional<std::string_view>();
    }
    ssize_t n = read(fd_, buf_.get() + end_, kLineBufferSize - end_);
    if (n < 0 && errno != EINTR) {
      return base::SysError("read", "standard input", errno);
    }
    if (n == 0) {
      eof_ = true;
    } else if (n > 0) {
      end_ += n;
    }
  }
}

void writeResponse(int fd, const JSONRPCResponse& resp) {
  std::string out = encodeResponse(resp);
  out += '\n';
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += n;
  }
}

Expected<void> serveLines(int in_fd, int out_fd, const ServerOptions& opts) {
  LineReader reader(in_fd);
  // After a stop by signal the request under way has finished (its run
  // interrupted and recorded) and answered; nothing more is served.
  while (runner::StopSignal() == 0) {
    Expected<std::optional<std::string_view>> line = reader.Next();
    if (!line.ok()) {
      return line.error();
    }
    if (!*line) {
      return {};
    }
    std::optional<JSONRPCRequest> req = readRequest(**line);
    if (!req) {
      writeResponse(out_fd, parseErrorResponse());
    } else if (req->kind == MessageKind::kNotification) {
      // Dispatched for its effect; a notification is never answered.
      (void)dispatch(*req, opts);
    } else {
      writeResponse(out_fd, serveRequest(std::move(*req), opts));
    }
  }
  return {};
}

Expected<void> ServeStdio(const ServerOptions& opts) {
  return serveLines(STDIN_FILENO, STDOUT_FILENO, opts);
}

}  // namespace fq::mcp
