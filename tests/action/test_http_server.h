// A small HTTP/1.1 server on 127.0.0.1 for the http action's tests: a port
// of the system's choosing, one thread per connection, keep-alive, and every
// request recorded.
#pragma once

#include <stdlib.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

namespace fq::action::testing {

using TestRequest =
    boost::beast::http::request<boost::beast::http::string_body>;
using TestResponse =
    boost::beast::http::response<boost::beast::http::string_body>;
using Handler = std::function<TestResponse(const TestRequest&)>;

class TestServer {
 public:
  // The server sets the version and keep-alive of each response, and its
  // length unless the handler set one. A request for endless_target gets a
  // 200 whose body never ends: the server writes until the client leaves. A
  // request for silent_target gets no answer at all: the connection stays
  // open until the client leaves.
  explicit TestServer(Handler handler, std::string endless_target = "",
                      std::string silent_target = "");
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:<port>" followed by target.
  std::string URL(std::string_view target) const;

  unsigned short port() const { return port_; }

  std::vector<TestRequest> Requests() const;

  int Connections() const;

 private:
  void acceptLoop();
  void serve(boost::asio::ip::tcp::socket socket);

  Handler handler_;
  const std::string endless_target_;
  const std::string silent_target_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  mutable std::mutex mu_;
  bool stopping_ = false;
  int connections_ = 0;
  std::vector<TestRequest> requests_;
  std::vector<int> open_sockets_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// A port on 127.0.0.1 that nothing listens on.
unsigned short closedPort();

// A proxy of the machine must not stand between a test, or the program it
// starts, and the test's own server.
inline void UnsetProxyVariables() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
        "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
}

}  // namespace fq::action::testing
