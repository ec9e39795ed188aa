// The tests' HTTP server over Boost.Beast's synchronous API.
#include "test_http_server.h"

#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace fq::action::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Port 0 in the endpoint asks the system for a free port. The accept thread starts in the body,
// once all members exist, because acceptLoop uses the mutex and the vectors at once.
TestServer::TestServer(Handler handler, std::string endless_target,
                       std::string silent_target)
    : handler_(std::move(handler)),
      endless_target_(std::move(endless_target)),
      silent_target_(std::move(silent_target)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread(&TestServer::acceptLoop, this);
}

TestServer::~TestServer() {
  {
    // The lock must be released before the joins below: acceptLoop and serve both take mu_ on
    // their way out, so joining while holding it would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Wakes the connection threads blocked in a read.
    for (int fd : open_sockets_) {
      // A shutdown ends the blocked read but leaves the descriptor open; the socket object in the
      // connection's thread still owns it and closes it.
      shutdown(fd, SHUT_RDWR);
    }
  }
  // Wakes the blocked accept.
  shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // Joined first because acceptLoop is what adds to threads_; after this the vector no longer
  // changes and can be walked without the lock.
  accept_thread_.join();
  for (std::thread& t : threads_) {
    t.join();
  }
}

std::string TestServer::URL(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

std::vector<TestRequest> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int TestServer::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

void TestServer::acceptLoop() {
  for (;;) {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    // Checking stopping_ and registering the socket happen under one lock, so a connection
    // accepted during shutdown is either in open_sockets_ for the destructor or dropped here.
    std::lock_guard<std::mutex> lock(mu_);
    if (ec || stopping_) {
      return;
    }
    ++connections_;
    open_sockets_.push_back(socket.native_handle());
    threads_.emplace_back(&TestServer::serve, this, std::move(socket));
  }
}

namespace {

// A body without a length ends when the connection does, which here is when
// the client gives up or the server stops.
void writeEndless(tcp::socket& socket) {
  boost::system::error_code ec;
  asio::write(socket,
              asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n"
                                            "Content-Type: text/plain\r\n"
                                            "Connection: close\r\n\r\n")),
              ec);
  const std::string chunk(64 << 10, 'x');
  while (!ec) {
    asio::write(socket, asio::buffer(chunk), ec);
  }
}

// Reads and drops whatever the client sends until it closes the connection,
// or the server shuts the socket down as it stops.
void waitForClose(tcp::socket& socket) {
  char sink[4096];
  boost::system::error_code ec;
  while (!ec) {
    socket.read_some(asio::buffer(sink), ec);
  }
}

}  // namespace

void TestServer::serve(tcp::socket socket) {
  // Lives across the loop because a read may take in bytes of the next request, which the next
  // round must find.
  boost::beast::flat_buffer buffer;
  for (;;) {
    TestRequest req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) {
      break;
    }
    {
      // Recorded before any answer goes out, so a client that has its response finds the request
      // in Requests().
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    if (!endless_target_.empty() && req.target() == endless_target_) {
      writeEndless(socket);
      break;
    }
    if (!silent_target_.empty() && req.target() == silent_target_) {
      waitForClose(socket);
      break;
    }
    // Called without the lock, so handlers of different connections may run at the same time.
    TestResponse res = handler_(req);
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (!res.has_content_length() && !res.chunked()) {
      res.prepare_payload();
    }
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) {
      break;
    }
  }
  // The descriptor leaves the list while the socket is still open; the parameter is destroyed
  // after this body. The destructor therefore can't shut down a number that has since been reused.
  std::lock_guard<std::mutex> lock(mu_);
  int fd = socket.native_handle();
  open_sockets_.erase(
      std::remove(open_sockets_.begin(), open_sockets_.end(), fd),
      open_sockets_.end());
}

// The port is bound only to learn a free number; the acceptor closes on return.
unsigned short closedPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io,
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace fq::action::testing
