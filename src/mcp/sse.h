// The SSE transport's server: the table of open event streams, their bounded
// queues and the handlers. Private to mcp; tests bind port 0 through it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/expected.h"
#include "mcp/mcp.h"
#include "mcp/sse_http.h"

namespace fq::mcp {

inline constexpr size_t kEventQueueCapacity = 64;

// An encoded response, shared by the POST that answers with it and the
// streams it is queued for, so a large one is never copied.
using SharedMessage = std::shared_ptr<const std::string>;

// One open event stream and its bounded queue: many senders, one handler.
// Shared by the table, the stream's handler and any sender that looked it
// up, so a sender that outlives the stream is harmless.
class SSEClient {
 public:
  // wake_fd: an eventfd the client owns from here on; written when a message
  // arrives for a handler that waits on it with poll. max_bytes bounds the
  // bytes queued, as kEventQueueCapacity bounds the messages; queued bytes
  // also count in pending until taken or dropped.
  SSEClient(std::string id, int wake_fd, size_t max_bytes,
            PendingBytes& pending);
  ~SSEClient();
  SSEClient(const SSEClient&) = delete;
  SSEClient& operator=(const SSEClient&) = delete;

  const std::string& id() const { return id_; }

  int wake_fd() const { return wake_fd_; }

  bool done() const { return done_.load(std::memory_order_acquire); }

  // Offers a message without waiting for the stream; false only when the
  // queue is full, in messages or in bytes. A message larger than max_bytes
  // is taken only when nothing else waits. A message for a stream that has
  // ended is dropped quietly.
  bool offer(SharedMessage message);

  // The oldest queued message, or false when none is. Only the stream's
  // handler calls this, and it is awake while it does.
  bool next(SharedMessage& message);

  // The stream's handler calls this before it waits on wake_fd: true when
  // nothing is queued, and then the next offer writes to wake_fd. Offers
  // made while the handler is busy write nothing, which saves a system call
  // and a wake-up per message under load.
  bool readyToWait();

  // Raised once, by the stream's handler, when the stream has ended.
  void markDone() { done_.store(true, std::memory_order_release); }

 private:
  std::string id_;
  int wake_fd_;
  size_t max_bytes_;
  PendingBytes& pending_;
  std::atomic<bool> done_{false};
  // Held only to queue or take a pointer, never across a write.
  std::mutex mu_;
  std::deque<SharedMessage> events_;
  size_t queued_bytes_ = 0;
  bool waiting_ = false;
};

class SSEServer : public std::enable_shared_from_this<SSEServer> {
 public:
  explicit SSEServer(ServerOptions opts, ServerLimits limits = {});

  // Accepts connections, each served on a thread of its own, until accepting
  // fails for good; returns that failure. Past the connection cap a new
  // connection gets 503 and is closed at once, and past the pending-bytes
  // budget a new request gets 503. After a stop by signal it
  // returns success once the runs have ended and the answers under way were
  // written, or limits.stop_drain has passed.
  Expected<void> serve(tcp::acceptor& acceptor);

  // The stream table; mu_ is held only for these operations.
  Expected<std::shared_ptr<SSEClient>> registerClient();
  void removeClient(const std::string& id);
  std::shared_ptr<SSEClient> findClient(const std::string& id);
  size_t clientCount();

 private:
  void serveConnection(tcp::socket socket);
  void serveRequests(tcp::socket& socket);

  // Answers one request; false when the connection must close afterwards.
  // The request's body may be taken.
  bool route(tcp::socket& socket, HttpRequest& req);
  bool answer(tcp::socket& socket, const HttpRequest& req,
              const HttpResponse& res);

  void handleSSE(tcp::socket& socket, const HttpRequest& req);
  void pumpStream(tcp::socket& socket, const HttpRequest& req,
                  SSEClient& client);
  HttpResponse handleMessage(HttpRequest& req);
  HttpResponse handleHealth();
  void deliver(const std::string& session_id, const SharedMessage& encoded);
  void drainAnswers();

  const ServerOptions opts_;
  const ServerLimits limits_;
  std::atomic<size_t> connections_{0};
  std::atomic<int> answering_{0};  // requests read and not yet answered
  PendingBytes pending_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SSEClient>> clients_;
};

// A listening socket on 127.0.0.1 with the I/O context it belongs to.
struct SSEListener {
  net::io_context io;
  tcp::acceptor acceptor{io};
};

// Binds and listens on 127.0.0.1:port; port 0 lets the system pick a free
// port (acceptor.local_endpoint() tells which). Errors read like
// "listen tcp 127.0.0.1:19100: bind: address already in use".
Expected<std::unique_ptr<SSEListener>> listenSSE(int64_t port);

}  // namespace fq::mcp
