// The HTTP tool server in process: one on an ephemeral 127.0.0.1 port per
// test, with a work directory of its own, driven with exact request bytes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http_client.h"
#include "mcp/sse.h"
#include "support/temp_dir.h"

namespace fq::mcp {

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Expected<std::unique_ptr<SSEListener>> listener = listenSSE(0);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    port_ = (*listener)->acceptor.local_endpoint().port();
    server_ = std::make_shared<SSEServer>(ServerOptions{dir_, ""}, Limits());
    // The server has no shutdown: it idles on its port until the process ends.
    std::thread([server = server_, l = std::move(*listener)]() mutable {
      (void)server->serve(l->acceptor);
    }).detach();
  }

  virtual ServerLimits Limits() const { return {}; }

  // Sends raw request bytes on a new connection and reads one response.
  sse_client::HttpReply Exchange(const std::string& raw,
                                 bool head_request = false) {
    sse_client::Conn conn(port_);
    EXPECT_TRUE(conn.Send(raw));
    std::optional<sse_client::HttpReply> reply = conn.ReadReply(head_request);
    EXPECT_TRUE(reply.has_value()) << "no response to: " << raw;
    return reply.value_or(sse_client::HttpReply{});
  }

  sse_client::HttpReply Post(const std::string& target, const std::string& body,
                             const std::string& headers = "") {
    return Exchange(
        sse_client::httpRequest("POST", target, port_, body, headers));
  }

  test::TempDir tmp_;
  std::string dir_ = tmp_.path();
  uint16_t port_ = 0;
  std::shared_ptr<SSEServer> server_;
};

}  // namespace fq::mcp
