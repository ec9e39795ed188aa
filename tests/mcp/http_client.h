// A raw HTTP/1.1 client for the SSE server's tests: exact request bytes out,
// responses and event-stream chunks parsed back, every read bounded in time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fq::mcp::sse_client {

// A request with a Host header naming the server (unless one is given in
// extra_headers, each line of which ends in "\r\n") and a Content-Length.
inline std::string httpRequest(std::string_view method, std::string_view target,
                               uint16_t port, std::string_view body = "",
                               std::string_view extra_headers = "") {
  std::string out =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (extra_headers.find("Host:") == std::string_view::npos) {
    out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  }
  out += extra_headers;
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  ~Conn() { Close(); }

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Ends with a reset instead of an orderly close.
  void Reset() {
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }

  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }

  void Close() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

  // The status line and headers; nullopt on time-out or end of stream.
  std::optional<HttpReply> ReadHead() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        return std::nullopt;
      }
    }
    HttpReply reply = parseHead(buf_.substr(0, end));
    buf_.erase(0, end + 4);
    return reply;
  }

  // One whole response with a Content-Length body (none for HEAD).
  std::optional<HttpReply> ReadReply(bool head_request = false) {
    std::optional<HttpReply> reply = ReadHead();
    if (!reply) {
      return std::nullopt;
    }
    size_t length = head_request
                        ? 0
                        : std::strtoul(reply->header("content-length").c_str(),
                                       nullptr, 10);
    if (!readExactly(length, reply->body)) {
      return std::nullopt;
    }
    return reply;
  }

  // The next chunk of a chunked body: for an event stream, one event.
  std::optional<std::string> ReadChunk() {
    size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos) {
      if (!fill()) {
        return std::nullopt;
      }
    }
    size_t size = std::strtoul(buf_.substr(0, eol).c_str(), nullptr, 16);
    buf_.erase(0, eol + 2);
    std::string chunk;
    std::string crlf;
    if (!readExactly(size, chunk) || !readExactly(2, crlf) || crlf != "\r\n") {
      return std::nullopt;
    }
    return chunk;
  }

  // The next n bytes as they come, whatever their framing.
  std::optional<std::string> Read(size_t n) {
    std::string out;
    if (!readExactly(n, out)) {
      return std::nullopt;
    }
    return out;
  }

  // True when the server closed the connection (no byte, orderly end).
  bool ServerClosed() {
    char c;
    return buf_.empty() && recv(fd_, &c, 1, 0) == 0;
  }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  bool readExactly(size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!fill()) {
        return false;
      }
    }
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

  static HttpReply parseHead(std::string_view head) {
    HttpReply reply;
    size_t eol = head.find("\r\n");
    std::string_view status_line = head.substr(0, eol);
    if (status_line.size() > 12) {
      reply.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    }
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        continue;
      }
      std::string name(line.substr(0, colon));
      for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
      }
      reply.headers[name] = std::string(value);
    }
    return reply;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace fq::mcp::sse_client
