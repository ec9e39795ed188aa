// The stdio transport: one JSON-RPC request per input line, one response per
// output line, strictly in turn.
#include "mcp/stdio.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "mcp/dispatch.h"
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

namespace {

// Writes the parts whole; a failed write, such as to a client that has gone,
// ends the response silently.
void writeParts(int fd, std::initializer_list<std::string_view> parts) {
  (void)base::WriteAll(fd, parts, "standard output");
}

constexpr std::string_view kOutOfMemoryLine =
    "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32603,"
    "\"message\":\"out of memory\"}}\n";

// The -32603 answer with the request's id when even that can be written,
// else from a constant with id null, which nothing can stop.
void answerOutOfMemory(int fd, const nlohmann::json& id) {
  try {
    JSONRPCResponse resp = outOfMemoryResponse();
    resp.jsonrpc = "2.0";
    resp.id = id;
    writeParts(fd, {encodeResponse(resp), "\n"});
    return;
  } catch (const std::bad_alloc&) {
  }
  writeParts(fd, {kOutOfMemoryLine});
}

// A result too large to hold twice goes out piece by piece as it is encoded;
// started tells when part of the line is out.
void writeStreamed(int fd, const JSONRPCResponse& resp, bool& started) {
  writeParts(fd, {encodeResponseHead(resp)});
  started = true;
  resp.result_stream([fd](std::string_view piece) {
    writeParts(fd, {piece});
    return true;
  });
  writeParts(fd, {"}\n"});
}

}  // namespace

void writeResponseLine(int fd, const JSONRPCResponse& resp) {
  bool started = false;
  try {
    if (resp.result_stream) {
      writeStreamed(fd, resp, started);
    } else if (!resp.result_json.empty()) {
      // A large result is written from where it lies, never copied again.
      writeParts(fd, {encodeResponseHead(resp), resp.result_json, "}\n"});
    } else {
      writeParts(fd, {encodeResponse(resp), "\n"});
    }
  } catch (const std::bad_alloc&) {
    // A line cut short is ended, so the error answer stands on its own line.
    if (started) {
      writeParts(fd, {"\n"});
    }
    answerOutOfMemory(fd, resp.id);
  }
}

namespace {

// Answers one line. A request that cannot get its memory, even to be read,
// is answered with -32603 and the next line is served as usual.
void serveLine(std::string_view line, int out_fd, const ServerOptions& opts) {
  try {
    std::optional<JSONRPCRequest> req = decodeRequest(line);
    if (!req) {
      writeResponseLine(out_fd, parseErrorResponse());
      return;
    }
    std::optional<JSONRPCResponse> resp = answerMessage(std::move(*req), opts);
    if (resp) {
      writeResponseLine(out_fd, *resp);
    }
  } catch (const std::bad_alloc&) {
    answerOutOfMemory(out_fd, nullptr);
  }
}

}  // namespace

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
    serveLine(**line, out_fd, opts);
  }
  return {};
}

Expected<void> ServeStdio(const ServerOptions& opts) {
  return serveLines(STDIN_FILENO, STDOUT_FILENO, opts);
}

}  // namespace fq::mcp
