// The SSE transport: the stream table and queues, the three handlers, and the
// server that serves each connection on a thread of its own.
#include "mcp/sse.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/base.h"
#include "engine/engine.h"
#include "mcp/dispatch.h"
#include "mcp/mcp.h"
#include "mcp/streamable.h"
#include "runner/runner.h"

namespace fq::mcp {

namespace {

constexpr std::string_view kForbidden =
    "Forbidden: non-loopback Host or Origin";
constexpr std::string_view kBusy = "Too many pending responses";

// What the descriptor limit is shared by: each connection takes a socket and
// for a stream an eventfd, and may run a plan, whose steps take pipes, a
// pidfd, the run record's directories and files, or HTTP sockets; the rest
// of the process keeps a few.
constexpr rlim_t kReservedFiles = 64;
constexpr rlim_t kFilesPerConnection = 2;
constexpr rlim_t kFilesPerRun = 16;
constexpr rlim_t kMostConnections = 4096;

void logLine(std::string_view message) {
  base::LogLine("[FarrowQuill] " + std::string(message));
}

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

// Whatever queued up since the last write goes out in one write, pending
// until written; false when the write failed or missed its deadline.
bool writeQueued(SSEClient& client, EventWriter& out, PendingBytes& pending) {
  std::vector<SharedMessage> batch;
  size_t bytes = 0;
  SharedMessage message;
  while (client.next(message)) {
    bytes += message->size();
    batch.push_back(std::move(message));
  }
  PendingHold hold(pending, bytes);
  return batch.empty() || out.sendMessages(batch);
}

// Writes queued messages as they arrive until the client closes the
// connection or stops reading; polling the socket notices a close even
// while no message comes.
void pumpEvents(tcp::socket& socket, SSEClient& client, EventWriter& out,
                PendingBytes& pending) {
  pollfd fds[2] = {{socket.native_handle(), POLLIN | POLLRDHUP, 0},
                   {client.wake_fd(), POLLIN, 0}};
  for (;;) {
    // With messages queued the poll only looks at the socket, so a client
    // that goes away is noticed even while messages keep coming.
    int ready = poll(fds, 2, client.readyToWait() ? -1 : 0);
    if (ready < 0 && errno != EINTR) {
      return;
    }
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      uint64_t wakeups;
      ssize_t unused = read(client.wake_fd(), &wakeups, sizeof wakeups);
      (void)unused;
    }
    if (!writeQueued(client, out, pending)) {
      return;
    }
    if (ready > 0 && fds[0].revents != 0 &&
        peerClosed(fds[0].fd, fds[0].revents)) {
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

// Every connection may run a plan, so each counts with a run's descriptors:
// cap × (per connection + per run) + reserve fits under the soft limit.
size_t connectionCapFromLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 ||
      files.rlim_cur == RLIM_INFINITY) {
    return kMostConnections;
  }
  rlim_t spare =
      files.rlim_cur > kReservedFiles ? files.rlim_cur - kReservedFiles : 0;
  return static_cast<size_t>(std::clamp<rlim_t>(
      spare / (kFilesPerConnection + kFilesPerRun), 1, kMostConnections));
}

// Raises the soft descriptor limit towards the hard one, as far as the
// largest connection cap can use.
void raiseFileLimit() {
  constexpr rlim_t kUseful =
      kReservedFiles + kMostConnections * (kFilesPerConnection + kFilesPerRun);
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= kUseful) {
    return;
  }
  files.rlim_cur = std::min(files.rlim_max, kUseful);
  setrlimit(RLIMIT_NOFILE, &files);
}

// "client-" and 128 bits of the system's random source in hexadecimal: a
// process that cannot read a stream cannot guess its session id.
Expected<std::string> newSessionID() {
  unsigned char bytes[16];
  if (Expected<void> drawn = base::RandomBytes(bytes, sizeof bytes);
      !drawn.ok()) {
    return drawn.error();
  }
  std::string id = "client-";
  for (unsigned char b : bytes) {
    id += "0123456789abcdef"[b >> 4];
    id += "0123456789abcdef"[b & 15];
  }
  return id;
}

ServerLimits withConnectionCap(ServerLimits limits) {
  if (limits.max_connections == 0) {
    limits.max_connections = connectionCapFromLimit();
  }
  return limits;
}

// Answered without waiting: a client that reads nothing cannot hold up the
// accepting thread.
void refuse(tcp::socket& socket) {
  std::string reply = tooManyConnectionsReply();
  ssize_t unused = send(socket.native_handle(), reply.data(), reply.size(),
                        MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)unused;
  // A request that already arrived is read and dropped, so that the close
  // does not reset the connection before the client reads the 503.
  char sink[4096];
  while (recv(socket.native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

Error listenError(const std::string& addr, std::string_view step,
                  const error_code& ec) {
  return base::SysError("listen tcp", addr + ": " + std::string(step),
                        ec.value());
}

// Asio accepts without close-on-exec; accept4 sets it at once, so that no
// command a step starts meanwhile inherits the connection.
tcp::socket acceptCloseOnExec(tcp::acceptor& acceptor, error_code& ec) {
  tcp::socket socket(acceptor.get_executor());
  int fd = accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    ec = error_code(errno, boost::system::system_category());
    return socket;
  }
  if (socket.assign(tcp::v4(), fd, ec); ec) {
    close(fd);
  }
  return socket;
}

// Waits for a connection to accept; false once a stop by signal came, after
// the runs under way (interrupted by it) have written their records.
bool awaitConnection(tcp::acceptor& acceptor) {
  pollfd fds[2] = {{acceptor.native_handle(), POLLIN, 0},
                   {runner::StopFd(), POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  if (runner::StopSignal() == 0) {
    return true;
  }
  engine::WaitForRuns();
  return false;
}

// Counts a request from the end of its reading to the end of its answer's
// writing, so that a stop can wait for the answers of interrupted runs.
class Answering {
 public:
  explicit Answering(std::atomic<int>& count) : count_(count) {
    count_.fetch_add(1);
  }

  ~Answering() { count_.fetch_sub(1); }

  Answering(const Answering&) = delete;
  Answering& operator=(const Answering&) = delete;

 private:
  std::atomic<int>& count_;
};

}  // namespace

SSEClient::SSEClient(std::string id, int wake_fd, size_t max_bytes,
                     PendingBytes& pending)
    : id_(std::move(id)),
      wake_fd_(wake_fd),
      max_bytes_(max_bytes),
      pending_(pending) {}

SSEClient::~SSEClient() {
  close(wake_fd_);
  pending_.remove(queued_bytes_);
}

bool SSEClient::offer(SharedMessage message) {
  if (done()) {
    return true;
  }
  size_t size = message->size();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (events_.size() == kEventQueueCapacity ||
        (queued_bytes_ != 0 && queued_bytes_ + size > max_bytes_)) {
      return false;
    }
    events_.push_back(std::move(message));
    queued_bytes_ += size;
    pending_.add(size);
    wake = std::exchange(waiting_, false);
  }
  // Written outside the lock: a sender holds it only to queue.
  if (wake) {
    uint64_t one = 1;
    ssize_t unused = write(wake_fd_, &one, sizeof one);
    (void)unused;
  }
  return true;
}

bool SSEClient::next(SharedMessage& message) {
  std::lock_guard<std::mutex> lock(mu_);
  // Awake now: a stale write to wake_fd only wakes the handler once more.
  waiting_ = false;
  if (events_.empty()) {
    return false;
  }
  message = std::move(events_.front());
  events_.pop_front();
  queued_bytes_ -= message->size();
  pending_.remove(message->size());
  return true;
}

bool SSEClient::readyToWait() {
  std::lock_guard<std::mutex> lock(mu_);
  waiting_ = events_.empty();
  return waiting_;
}

SSEServer::SSEServer(ServerOptions opts, ServerLimits limits)
    : opts_(std::move(opts)),
      limits_(withConnectionCap(limits)),
      pending_(limits_.pending_budget) {}

Expected<std::shared_ptr<SSEClient>> SSEServer::registerClient() {
  Expected<std::string> id = newSessionID();
  if (!id.ok()) {
    return id.error();
  }
  int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    return base::SysError("open", "eventfd", errno);
  }
  auto client = std::make_shared<SSEClient>(
      std::move(*id), wake_fd, limits_.stream_queue_bytes, pending_);
  std::lock_guard<std::mutex> lock(mu_);
  clients_.emplace(client->id(), client);
  return client;
}

void SSEServer::removeClient(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  clients_.erase(id);
}

std::shared_ptr<SSEClient> SSEServer::findClient(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

size_t SSEServer::clientCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.size();
}

Expected<void> SSEServer::serve(tcp::acceptor& acceptor) {
  std::chrono::milliseconds backoff{0};
  while (awaitConnection(acceptor)) {
    error_code ec;
    tcp::socket socket = acceptCloseOnExec(acceptor, ec);
    if (!ec) {
      backoff = std::chrono::milliseconds{0};
      if (connections_.load(std::memory_order_relaxed) >=
          limits_.max_connections) {
        refuse(socket);
        continue;
      }
      connections_.fetch_add(1, std::memory_order_relaxed);
      try {
        std::thread(&SSEServer::serveConnection, shared_from_this(),
                    std::move(socket))
            .detach();
      } catch (const std::exception&) {
        // No thread to serve it: the connection closes unanswered.
        connections_.fetch_sub(1, std::memory_order_relaxed);
      }
      continue;
    }
    if (!temporaryAcceptError(ec)) {
      error_code ignored;
      tcp::endpoint local = acceptor.local_endpoint(ignored);
      return base::SysError("accept tcp",
                            "127.0.0.1:" + std::to_string(local.port()),
                            ec.value());
    }
    backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds{5}),
                       std::chrono::milliseconds{1000});
    std::this_thread::sleep_for(backoff);
  }
  drainAnswers();
  return {};
}

// A client that reads its answer slowly, or not at all, cannot hold the
// process past the limit.
void SSEServer::drainAnswers() {
  auto deadline = std::chrono::steady_clock::now() + limits_.stop_drain;
  while (answering_.load() != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
}

// Whatever one connection raises, an allocation failure included, ends that
// connection only.
void SSEServer::serveConnection(tcp::socket socket) {
  try {
    serveRequests(socket);
  } catch (const std::exception& e) {
    logLine(std::string("connection closed after an error: ") + e.what());
  } catch (...) {
    logLine("connection closed after an unknown error");
  }
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
  connections_.fetch_sub(1, std::memory_order_relaxed);
}

void SSEServer::serveRequests(tcp::socket& socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  RequestStream stream(socket, limits_);
  // A bounded buffer also bounds a chunked body's trailer.
  boost::beast::flat_buffer buffer(size_t{64} << 10);
  for (bool first = true;; first = false) {
    stream.expectRequest(first, buffer.size() > 0);
    std::optional<HttpRequest> req = readRequest(stream, buffer);
    if (!req || !route(socket, *req)) {
      return;
    }
  }
}

bool SSEServer::route(tcp::socket& socket, HttpRequest& req) {
  // Answers that clients do not read must not pile up without end.
  if (pending_.over()) {
    return answer(socket, req,
                  plainText(http::status::service_unavailable, kBusy));
  }
  std::optional<std::string_view> target = localTarget(stdView(req.target()));
  if (!target || !loopbackSender(req)) {
    return answer(socket, req, plainText(http::status::forbidden, kForbidden));
  }
  std::string_view path = targetPath(*target);
  if (path == "/sse") {
    // A POST here is a newer client probing for /mcp's transport: the 405
    // sends it back to GET, and opens no stream.
    if (req.method() != http::verb::get) {
      return answer(socket, req, methodNotAllowed("GET"));
    }
    handleSSE(socket, req);
    return false;
  }
  Answering answering(answering_);
  if (path == "/mcp") {
    HttpResponse res = handleStreamable(req, opts_);
    // The answer is its own text: the body is not kept while it is sent.
    std::string().swap(req.body());
    return answer(socket, req, res);
  }
  if (path == "/message") {
    return answer(socket, req, handleMessage(req));
  }
  if (path == "/health") {
    return answer(socket, req, handleHealth());
  }
  return answer(socket, req,
                plainText(http::status::not_found, "404 page not found"));
}

// The answer counts as pending until written, or until the client missed
// the write deadline and the connection closes.
bool SSEServer::answer(tcp::socket& socket, const HttpRequest& req,
                       const HttpResponse& res) {
  PendingHold hold(pending_, res.bodyText().size());
  return writeResponse(socket, req, res, limits_.write_deadline);
}

void SSEServer::handleSSE(tcp::socket& socket, const HttpRequest& req) {
  Expected<std::shared_ptr<SSEClient>> registered = registerClient();
  if (!registered.ok()) {
    answer(socket, req,
           plainText(http::status::internal_server_error,
                     registered.error().message()));
    return;
  }
  SSEClient& client = **registered;
  logLine("SSE client connected: " + client.id());
  try {
    pumpStream(socket, req, client);
  } catch (...) {
    removeClient(client.id());
    client.markDone();
    throw;
  }
  removeClient(client.id());
  client.markDone();
  logLine("SSE client disconnected: " + client.id());
}

void SSEServer::pumpStream(tcp::socket& socket, const HttpRequest& req,
                           SSEClient& client) {
  EventWriter out(socket, req, limits_.write_deadline);
  std::string endpoint = "http://" + std::string(req[http::field::host]) +
                         "/message?sessionId=" + client.id();
  if (out.start(sseEvent("endpoint", endpoint))) {
    pumpEvents(socket, client, out, pending_);
  }
}

HttpResponse SSEServer::handleMessage(HttpRequest& req) {
  if (req.method() != http::verb::post) {
    return methodNotAllowed("POST");
  }
  std::string session_id = queryValue(stdView(req.target()), "sessionId");
  std::optional<JSONRPCRequest> rpc = decodeFirstRequest(req.body());
  // The body is done with unless the call's arguments view it: a large one
  // is not kept while the call runs, nor copied for it.
  if (!rpc || !rpc->viewsText()) {
    std::string().swap(req.body());
  }
  if (!rpc) {
    return jsonReply(http::status::bad_request,
                     encodeResponse(parseErrorResponse()) + "\n");
  }
  // A tool call, plan runs included, runs here on the connection's thread.
  std::optional<JSONRPCResponse> resp = answerMessage(std::move(*rpc), opts_);
  // Nor is the body kept while the answer is sent.
  rpc.reset();
  std::string().swap(req.body());
  if (!resp) {
    // Not even on the stream: what gets no answer gets none anywhere.
    return accepted();
  }
  auto encoded = std::make_shared<const std::string>(encodeResponse(*resp));
  if (!session_id.empty()) {
    deliver(session_id, encoded);
  }
  HttpResponse res = jsonReply(http::status::ok, "");
  res.shared_body = std::move(encoded);
  return res;
}

void SSEServer::deliver(const std::string& session_id,
                        const SharedMessage& encoded) {
  std::shared_ptr<SSEClient> client = findClient(session_id);
  if (client && !client->offer(encoded)) {
    logLine("SSE client " + session_id + " buffer full, dropping message");
  }
}

HttpResponse SSEServer::handleHealth() {
  return jsonReply(http::status::ok,
                   "{\"connectedAgents\":" + std::to_string(clientCount()) +
                       ",\"status\":\"ok\"}\n");
}

Expected<std::unique_ptr<SSEListener>> listenSSE(int64_t port) {
  if (port < 0 || port > 65535) {
    return Error("listen tcp: address " + std::to_string(port) +
                 ": invalid port");
  }
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto listener = std::make_unique<SSEListener>();
  tcp::acceptor& acceptor = listener->acceptor;
  tcp::endpoint endpoint(net::ip::address_v4::loopback(),
                         static_cast<uint16_t>(port));
  error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    return listenError(addr, "socket", ec);
  }
  // Asio opens it without close-on-exec.
  if (fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    return listenError(addr, "socket",
                       error_code(errno, boost::system::system_category()));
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

namespace {

ServerLimits limitsFrom(const HttpSettings& settings) {
  ServerLimits limits;
  limits.write_deadline = std::chrono::seconds(settings.write_timeout_seconds);
  limits.pending_budget = static_cast<size_t>(settings.pending_mib) << 20;
  return limits;
}

}  // namespace

Expected<void> ServeSSE(int64_t port, const ServerOptions& opts,
                        const HttpSettings& settings) {
  raiseFileLimit();
  auto server = std::make_shared<SSEServer>(opts, limitsFrom(settings));
  // Logged before listening, so the line is there even when listening fails.
  logLine("SSE server listening on 127.0.0.1:" + std::to_string(port));
  Expected<std::unique_ptr<SSEListener>> listener = listenSSE(port);
  if (!listener.ok()) {
    return listener.error();
  }
  return server->serve((*listener)->acceptor);
}

}  // namespace fq::mcp
