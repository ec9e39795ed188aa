// The HTTP/1.1 wire layer of the SSE transport: reading requests, writing
// whole responses and event streams, request targets and the loopback rule.
// Private to mcp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "mcp/mcp.h"

namespace fq::mcp {

// Short names for the networking library in mcp's HTTP files.
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

using HttpRequest = http::request<http::string_body>;

// A whole response as the handlers build it; writeResponse adds the status
// line, Connection, Date and Content-Length.
struct HttpResponse {
  http::status status;
  std::string_view content_type;  // a literal; no header when empty
  bool nosniff;                   // sends X-Content-Type-Options: nosniff
  std::string body;
  // Sent instead of body when set: a response also queued for a stream.
  std::shared_ptr<const std::string> shared_body = nullptr;

  std::string_view bodyText() const {
    return shared_body ? std::string_view(*shared_body) : body;
  }

  std::string_view allow = {};  // a literal; the Allow header when not empty
};

// Beast's views are Boost's own type in this Boost version.
inline std::string_view stdView(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

// The server's limits. Slow or silent clients are closed on these deadlines;
// an open event stream and a request whose tool call runs have none.
struct ServerLimits {
  // A request head must be complete this long after the connection opened,
  // or after the first byte of a later request on it.
  std::chrono::milliseconds head_deadline{10'000};
  // A kept-alive connection waits this long for its next request.
  std::chrono::milliseconds idle_deadline{60'000};
  // A body must be complete within body_grace plus one second for each
  // body_pace bytes received so far.
  std::chrono::milliseconds body_grace{10'000};
  uint64_t body_pace = 64 * 1024;
  // A response that makes no progress this long closes its connection, so a
  // client that never reads cannot hold a thread and its answer forever.
  std::chrono::milliseconds write_deadline{kDefaultWriteTimeoutSeconds * 1000};
  // Bytes of responses waiting to be written, across the server, past which
  // new requests get 503.
  size_t pending_budget = size_t{kDefaultPendingMiB} << 20;
  // Connections served at once; 0 derives it from RLIMIT_NOFILE.
  size_t max_connections = 0;
  // Bytes one stream may hold queued; a single larger response is queued
  // only when nothing else is waiting.
  size_t stream_queue_bytes = size_t{16} << 20;
  // After a stop by signal, how long the answers of the requests under way
  // (their runs interrupted) may take to be written before the process ends.
  std::chrono::milliseconds stop_drain{2'000};
};

// The connection's reading side for the HTTP parser: every read is held to
// the deadline of the part of a request being read. The socket wakes a
// blocked read once per tick (SO_RCVTIMEO, set once), so a request whose
// bytes keep coming costs no extra system call.
class RequestStream {
 public:
  RequestStream(tcp::socket& socket, const ServerLimits& limits);

  tcp::socket& socket() { return socket_; }

  // The connection waits for a request: the head deadline on a new
  // connection or when bytes of it are already buffered, else the idle
  // deadline until its first byte arrives.
  void expectRequest(bool first, bool buffered);

  // The head is read: the body's pace applies from now.
  void expectBody();

  // True when bytes of an unfinished request have arrived.
  bool midRequest() const { return started_; }

  std::chrono::milliseconds writeDeadline() const {
    return limits_.write_deadline;
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers,
                   boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (it->size() > 0) {
        return receive(it->data(), it->size(), ec);
      }
    }
    ec = {};
    return 0;
  }

  // Declared for the parser's stream concept only; reads always go through
  // the error_code form, so it is never defined.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers);

 private:
  enum class Phase { kHead, kBody };
  using Clock = std::chrono::steady_clock;

  size_t receive(void* data, size_t size, boost::system::error_code& ec);
  void counted(size_t n, Clock::time_point now);

  tcp::socket& socket_;
  const ServerLimits& limits_;
  Phase phase_ = Phase::kHead;
  bool started_ = false;
  bool restart_on_first_byte_ = false;
  Clock::time_point deadline_;
  Clock::time_point body_start_;
  uint64_t body_bytes_ = 0;
};

// Bytes of responses built and not yet written, across the server: answers
// being written and messages queued for streams. Past the budget the server
// takes no new requests until some are written or dropped.
class PendingBytes {
 public:
  explicit PendingBytes(size_t budget) : budget_(budget) {}

  bool over() const { return bytes_.load(std::memory_order_relaxed) > budget_; }

  void add(size_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }

  void remove(size_t n) { bytes_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const size_t budget_;
  std::atomic<size_t> bytes_{0};
};

// Counts bytes as pending for as long as it lives.
class PendingHold {
 public:
  PendingHold(PendingBytes& pending, size_t n) : pending_(pending), n_(n) {
    pending_.add(n_);
  }

  ~PendingHold() { pending_.remove(n_); }

  PendingHold(const PendingHold&) = delete;
  PendingHold& operator=(const PendingHold&) = delete;

 private:
  PendingBytes& pending_;
  size_t n_;
};

// Writes every byte of the pieces, or gives up when the peer has taken
// nothing for deadline (or the connection failed): false then.
bool sendAll(tcp::socket& socket, std::vector<net::const_buffer> pieces,
             std::chrono::milliseconds deadline);

// Reads the next request whole. "Expect: 100-continue" is answered before the
// body is read, so such clients do not stall. A body over 64 MiB gets 413, a
// head over 64 KiB 431, a request past its deadline 408 and a malformed or
// ambiguously framed request 400, each closing the connection; nullopt says
// the connection is done.
std::optional<HttpRequest> readRequest(RequestStream& stream,
                                       boost::beast::flat_buffer& buffer);

// The status line and headers as they go on the wire, with the request's
// version and keep-alive and the given Date; the body follows unchanged
// (none for HEAD).
std::string responseHead(const HttpRequest& req, const HttpResponse& res,
                         std::string_view date);

// Writes the response in one write, dated now, the body from where it lies,
// held to the write deadline; false when the connection must close
// afterwards.
bool writeResponse(tcp::socket& socket, const HttpRequest& req,
                   const HttpResponse& res, std::chrono::milliseconds deadline);

// The plain-text error form: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the message and a line feed.
HttpResponse plainText(http::status status, std::string_view message);

HttpResponse jsonReply(http::status status, std::string body);

// 405 "Method not allowed" in the plain-text form, with Allow: allowed.
HttpResponse methodNotAllowed(std::string_view allowed);

// 202 Accepted with an empty body and no Content-Type.
HttpResponse accepted();

// The path of a request target, without its query.
std::string_view targetPath(std::string_view target);

// The origin form ("/path?query") of a request target. An absolute-form
// target ("http://host:port/path") gives its path and query when its host is
// a loopback name, nullopt otherwise.
std::optional<std::string_view> localTarget(std::string_view target);

// The answer given at once to a connection past the cap, before it closes.
std::string tooManyConnectionsReply();

// The first value of a query parameter of a request target, percent-decoded;
// empty when absent.
std::string queryValue(std::string_view target, std::string_view name);

// True when there is one Host, a loopback name (127.0.0.1, localhost, [::1],
// with or without port), and every Origin is such a name after "http://".
bool loopbackSender(const HttpRequest& req);

// "event: NAME\ndata: DATA\n\n"
std::string sseEvent(std::string_view name, std::string_view data);

// Writes one event stream (streams are opened by GET only): chunked for
// HTTP/1.1, raw for HTTP/1.0, whose body ends with the connection. A write
// that fails or misses the write deadline returns false: the stream ends.
class EventWriter {
 public:
  EventWriter(tcp::socket& socket, const HttpRequest& req,
              std::chrono::milliseconds deadline);

  // The status line and headers go out with the first event, in one write.
  bool start(std::string_view first_event);

  // Writes message events in one write, each message from where it lies.
  bool sendMessages(
      const std::vector<std::shared_ptr<const std::string>>& batch);

 private:
  // One event as it goes on the wire (a chunk under HTTP/1.1).
  std::string frame(std::string_view event) const;

  tcp::socket& socket_;
  bool http11_;
  std::chrono::milliseconds deadline_;
};

}  // namespace fq::mcp
