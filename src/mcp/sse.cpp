// The SSE transport: an HTTP/1.1 server on 127.0.0.1, one thread per
// connection, with event streams on "/sse", requests posted to "/message" and
// liveness on "/health".
#include "mcp/sse.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>

#include "base/base.h"
#include "mcp/dispatch.h"
#include "mcp/mcp.h"

namespace fq::mcp {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// A POST body is read whole before it is decoded; this bounds the memory one
// request may take.
constexpr uint64_t kBodyLimit = uint64_t{64} << 20;
constexpr uint32_t kHeaderLimit = 1 << 20;

constexpr std::string_view kForbidden = "Forbidden: non-loopback Host or Origin";

// Beast's views are Boost's own type in this Boost version.
std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Compares the start of s with an ASCII prefix, ignoring letter case.
bool hasPrefixIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         boost::beast::iequals(
             boost::beast::string_view(s.data(), prefix.size()),
             boost::beast::string_view(prefix.data(), prefix.size()));
}

void logLine(std::string_view message) {
  base::LogLine("[FarrowQuill] " + std::string(message));
}

// The current time as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate() {
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char text[40];
  size_t n = strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

Response plainText(http::status status, std::string_view message) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(message) + "\n";
  return res;
}

Response jsonReply(http::status status, std::string body) {
  Response res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

// Writes the response in one write (headers only for HEAD); false when the
// connection must close afterwards.
bool writeResponse(tcp::socket& socket, const Request& req, Response res) {
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  res.set(http::field::date, httpDate());
  res.prepare_payload();
  error_code ec;
  if (req.method() == http::verb::head) {
    http::response_serializer<http::string_body> sr{res};
    http::write_header(socket, sr, ec);
  } else {
    http::write(socket, res, ec);
  }
  return !ec && res.keep_alive();
}

// The answer to a request that could not be read, or nullopt when the
// connection simply ended.
std::optional<Response> readFailureReply(const error_code& ec) {
  if (ec == http::error::body_limit) {
    return plainText(http::status::payload_too_large, "Request body too large");
  }
  if (ec == http::error::header_limit) {
    return plainText(http::status::request_header_fields_too_large,
                     "Request header too large");
  }
  bool protocol = ec.category() == error_code(http::error::bad_target).category();
  if (!protocol || ec == http::error::end_of_stream ||
      ec == http::error::partial_message) {
    return std::nullopt;
  }
  return plainText(http::status::bad_request, "Bad Request");
}

// Reads the next request whole. "Expect: 100-continue" is answered before the
// body is read, so such clients do not stall. On failure the client gets the
// error status, if any, and false says the connection is done.
bool readRequest(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                 http::request_parser<http::string_body>& parser) {
  error_code ec;
  http::read_header(socket, buffer, parser, ec);
  if (!ec && boost::beast::iequals(parser.get()[http::field::expect],
                                   "100-continue")) {
    net::write(socket, net::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
  }
  if (!ec) {
    http::read(socket, buffer, parser, ec);
  }
  if (!ec) {
    return true;
  }
  if (std::optional<Response> reply = readFailureReply(ec)) {
    Request closing;
    closing.keep_alive(false);
    writeResponse(socket, closing, std::move(*reply));
  }
  return false;
}

// The path of a request target, without its query.
std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Decodes "%XX" escapes and "+" as a blank; nullopt for a broken escape.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else if (i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 &&
               hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// "127.0.0.1", "localhost" or "[::1]", optionally followed by ":port".
bool loopbackHost(std::string_view host) {
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!hasPrefixIgnoringCase(host, name)) {
      continue;
    }
    std::string_view rest = host.substr(name.size());
    if (rest.empty()) {
      return true;
    }
    std::string_view port = rest.substr(1);
    return rest[0] == ':' && !port.empty() &&
           port.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

bool loopbackOrigin(std::string_view origin) {
  constexpr std::string_view kScheme = "http://";
  return hasPrefixIgnoringCase(origin, kScheme) &&
         loopbackHost(origin.substr(kScheme.size()));
}

std::string event(std::string_view name, std::string_view data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

// Writes one event stream: chunked for HTTP/1.1, raw for HTTP/1.0 (whose
// body ends with the connection), and nothing past the headers for HEAD.
// Write failures are left to the disconnect check to notice.
class eventWriter {
 public:
  eventWriter(tcp::socket& socket, const Request& req)
      : socket_(socket),
        http11_(req.version() == 11),
        head_(req.method() == http::verb::head) {}

  // The status line and headers go out with the first event, in one write.
  void Start(std::string_view first_event) {
    std::string out = http11_ ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
    out +=
        "Access-Control-Allow-Origin: *\r\n"
        "Cache-Control: no-cache\r\n"
        "Connection: keep-alive\r\n"
        "Content-Type: text/event-stream\r\n"
        "Date: " +
        httpDate() + "\r\n";
    out += http11_ ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n";
    send(out + frame(first_event));
  }

  void Write(std::string_view event) { send(frame(event)); }

 private:
  std::string frame(std::string_view event) const {
    if (head_) {
      return "";
    }
    if (!http11_) {
      return std::string(event);
    }
    char size[20];
    int n = snprintf(size, sizeof size, "%zx\r\n", event.size());
    return std::string(size, n) + std::string(event) + "\r\n";
  }

  void send(const std::string& bytes) {
    error_code ec;
    net::write(socket_, net::buffer(bytes), ec);
  }

  tcp::socket& socket_;
  bool http11_;
  bool head_;
};

// True when the client has closed or reset its side. Bytes it sends on a
// stream's connection are read and dropped: no request can follow a stream.
bool peerClosed(int fd, short revents) {
  if (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
    return true;
  }
  char sink[4096];
  ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
  return n == 0 ||
         (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void writeQueued(sseClient& client, eventWriter& out) {
  uint64_t wakeups;
  ssize_t unused = read(client.wake_fd(), &wakeups, sizeof wakeups);
  (void)unused;
  std::string message;
  while (client.Next(message)) {
    out.Write(event("message", message));
  }
}

// Writes queued messages as they arrive until the client closes the
// connection; polling the socket notices that even while no message comes.
void pumpEvents(tcp::socket& socket, sseClient& client, eventWriter& out) {
  pollfd fds[2] = {{socket.native_handle(), POLLIN | POLLRDHUP, 0},
                   {client.wake_fd(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[1].revents & POLLIN) {
      writeQueued(client, out);
    }
    if (fds[0].revents != 0 && peerClosed(fds[0].fd, fds[0].revents)) {
      return;
    }
  }
}

// Failures worth waiting out, as for a burst of connections that exhausts
// descriptors: the listener itself is still sound.
bool temporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

Error listenError(const std::string& addr, std::string_view step,
                  const error_code& ec) {
  return base::SysError("listen tcp", addr + ": " + std::string(step),
                        ec.value());
}

}  // namespace

eventQueue::eventQueue() {
  for (size_t i = 0; i < cells_.size(); ++i) {
    cells_[i].seq.store(i, std::memory_order_relaxed);
  }
}

// A cell is free for position pos when its sequence equals pos, and holds a
// message for position pos once its sequence is pos + 1.
bool eventQueue::Push(std::string message) {
  size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos % kEventQueueCapacity];
    size_t seq = cell.seq.load(std::memory_order_acquire);
    auto lag = static_cast<std::ptrdiff_t>(seq - pos);
    if (lag < 0) {
      return false;  // still holds the message of one lap ago
    }
    if (lag > 0) {
      pos = enqueue_pos_.load(std::memory_order_relaxed);
    } else if (enqueue_pos_.compare_exchange_weak(pos, pos + 1,
                                                  std::memory_order_relaxed)) {
      cell.data = std::move(message);
      cell.seq.store(pos + 1, std::memory_order_release);
      return true;
    }
  }
}

bool eventQueue::Pop(std::string& message) {
  Cell& cell = cells_[dequeue_pos_ % kEventQueueCapacity];
  if (cell.seq.load(std::memory_order_acquire) != dequeue_pos_ + 1) {
    return false;  // empty, or its producer is still writing
  }
  message = std::exchange(cell.data, std::string());
  cell.seq.store(dequeue_pos_ + kEventQueueCapacity, std::memory_order_release);
  ++dequeue_pos_;
  return true;
}

sseClient::sseClient(std::string id, int wake_fd)
    : id_(std::move(id)), wake_fd_(wake_fd) {}

sseClient::~sseClient() { close(wake_fd_); }

bool sseClient::Offer(std::string message) {
  if (done()) {
    return true;
  }
  if (!events_.Push(std::move(message))) {
    return false;
  }
  uint64_t one = 1;
  ssize_t unused = write(wake_fd_, &one, sizeof one);
  (void)unused;
  return true;
}

SSEServer::SSEServer(std::string work_dir, std::string plans_dir)
    : work_dir_(std::move(work_dir)), plans_dir_(std::move(plans_dir)) {}

Expected<std::shared_ptr<sseClient>> SSEServer::registerClient() {
  int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    return base::SysError("open", "eventfd", errno);
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto client = std::make_shared<sseClient>(
      "client-" + std::to_string(++next_id_), wake_fd);
  clients_.emplace(client->id(), client);
  return client;
}

void SSEServer::removeClient(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  clients_.erase(id);
}

std::shared_ptr<sseClient> SSEServer::findClient(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

size_t SSEServer::clientCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.size();
}

Expected<void> SSEServer::Serve(tcp::acceptor& acceptor) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    error_code ec;
    tcp::socket socket = acceptor.accept(ec);
    if (!ec) {
      backoff = std::chrono::milliseconds{0};
      try {
        std::thread(&SSEServer::serveConnection, shared_from_this(),
                    std::move(socket))
            .detach();
      } catch (const std::system_error&) {
        // No thread to serve it: the connection closes unanswered.
      }
      continue;
    }
    if (!temporaryAcceptError(ec)) {
      tcp::endpoint local = acceptor.local_endpoint(ec);
      return base::SysError("accept tcp", "127.0.0.1:" + std::to_string(local.port()),
                            ec.value());
    }
    backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds{5}),
                       std::chrono::milliseconds{1000});
    std::this_thread::sleep_for(backoff);
  }
}

void SSEServer::serveConnection(tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    if (!readRequest(socket, buffer, parser) || !route(socket, parser.get())) {
      break;
    }
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

bool SSEServer::route(tcp::socket& socket, const Request& req) {
  if (!loopbackSender(req)) {
    return writeResponse(socket, req,
                         plainText(http::status::forbidden, kForbidden));
  }
  std::string_view path = pathOf(sv(req.target()));
  if (path == "/sse") {
    handleSSE(socket, req);
    return false;
  }
  if (path == "/message") {
    return writeResponse(socket, req, handleMessage(req));
  }
  if (path == "/health") {
    return writeResponse(socket, req, handleHealth());
  }
  return writeResponse(socket, req,
                       plainText(http::status::not_found, "404 page not found"));
}

void SSEServer::handleSSE(tcp::socket& socket, const Request& req) {
  Expected<std::shared_ptr<sseClient>> registered = registerClient();
  if (!registered.ok()) {
    writeResponse(socket, req,
                  plainText(http::status::internal_server_error,
                            registered.error().message()));
    return;
  }
  sseClient& client = **registered;
  logLine("SSE client connected: " + client.id());
  eventWriter out(socket, req);
  std::string endpoint = "http://" + std::string(req[http::field::host]) +
                         "/message?sessionId=" + client.id();
  out.Start(event("endpoint", endpoint));
  pumpEvents(socket, client, out);
  removeClient(client.id());
  client.MarkDone();
  logLine("SSE client disconnected: " + client.id());
}

Response SSEServer::handleMessage(const Request& req) {
  if (req.method() != http::verb::post) {
    return plainText(http::status::method_not_allowed, "Method not allowed");
  }
  std::string session_id = queryValue(sv(req.target()), "sessionId");
  std::optional<JSONRPCRequest> rpc = readFirstRequest(req.body());
  if (!rpc) {
    return jsonReply(http::status::bad_request,
                     encodeResponse(parseErrorResponse()) + "\n");
  }
  // A tool call, plan runs included, runs here on the connection's thread.
  std::string encoded = encodeResponse(serveRequest(*rpc, work_dir_, plans_dir_));
  if (!session_id.empty()) {
    deliver(session_id, encoded);
  }
  return jsonReply(http::status::ok, std::move(encoded));
}

void SSEServer::deliver(const std::string& session_id,
                        const std::string& encoded) {
  std::shared_ptr<sseClient> client = findClient(session_id);
  if (client && !client->Offer(encoded)) {
    logLine("SSE client " + session_id + " buffer full, dropping message");
  }
}

Response SSEServer::handleHealth() {
  return jsonReply(http::status::ok, "{\"connectedAgents\":" +
                                         std::to_string(clientCount()) +
                                         ",\"status\":\"ok\"}\n");
}

Expected<std::unique_ptr<sseListener>> listenSSE(int64_t port) {
  if (port < 0 || port > 65535) {
    return Error("listen tcp: address " + std::to_string(port) +
                 ": invalid port");
  }
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto listener = std::make_unique<sseListener>();
  tcp::acceptor& acceptor = listener->acceptor;
  tcp::endpoint endpoint(net::ip::address_v4::loopback(),
                         static_cast<uint16_t>(port));
  error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    return listenError(addr, "socket", ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) {
    return listenError(addr, "bind", ec);
  }
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return listenError(addr, "listen", ec);
  }
  return listener;
}

std::string queryValue(std::string_view target, std::string_view name) {
  size_t question = target.find('?');
  std::string_view query =
      question == std::string_view::npos ? "" : target.substr(question + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::optional<std::string> key = percentDecode(pair.substr(0, eq));
    std::optional<std::string> value = percentDecode(
        eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (key && value && *key == name) {
      return *value;
    }
  }
  return "";
}

bool loopbackSender(const Request& req) {
  auto hosts = req.equal_range(http::field::host);
  if (hosts.first == hosts.second || std::next(hosts.first) != hosts.second ||
      !loopbackHost(sv(hosts.first->value()))) {
    return false;
  }
  auto origins = req.equal_range(http::field::origin);
  for (auto it = origins.first; it != origins.second; ++it) {
    if (!loopbackOrigin(sv(it->value()))) {
      return false;
    }
  }
  return true;
}

Expected<void> ServeSSE(int64_t port, const std::string& work_dir,
                        const std::string& plans_dir) {
  auto server = std::make_shared<SSEServer>(work_dir, plans_dir);
  // Logged before listening, so the line is there even when listening fails.
  logLine("SSE server listening on 127.0.0.1:" + std::to_string(port));
  Expected<std::unique_ptr<sseListener>> listener = listenSSE(port);
  if (!listener.ok()) {
    return listener.error();
  }
  return server->Serve((*listener)->acceptor);
}

}  // namespace fq::mcp
