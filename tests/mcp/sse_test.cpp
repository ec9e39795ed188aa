// The SSE transport in process: a server on an ephemeral 127.0.0.1 port per
// test, driven over real sockets with exact request and response bytes.
#include "mcp/sse.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_client.h"
#include "http_server_fixture.h"
#include "support/eventually.h"

namespace fq::mcp {
namespace {

using sse_client::Conn;
using sse_client::HttpReply;
using sse_client::httpRequest;
using test::eventually;

// The id is null because nothing could be read from the request. This body ends in a line feed,
// while the answers that pong builds do not.
constexpr char kParseErrorBody[] =
    "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":"
    "\"Parse error\"}}\n";

std::string ping(int id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"method\":\"ping\"}";
}

// With a one-digit id this is 36 bytes long. The Content-Length in the ResponseHead test and the
// 100-byte queue of the limits fixture count on that size.
std::string pong(int id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"result\":{}}";
}

// 128 random bits after the prefix, in lower-case hexadecimal.
const std::regex kSessionForm("client-[0-9a-f]{32}");

// The budget the queues of SSEClient tests count their bytes in.
PendingBytes test_pending(0);

// The queue takes shared pointers to constant text, so a message cannot change once it has been
// offered.
SharedMessage msg(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// The blank line ends the event. The data has to be a single line, as a line feed inside it would
// start a new field of the event.
std::string messageEvent(const std::string& data) {
  return "event: message\ndata: " + data + "\n\n";
}

class SSEServerTest : public HttpServerTest {
 protected:
  HttpReply Health() { return Exchange(httpRequest("GET", "/health", port_)); }

  // Opens an event stream and reads its response head and endpoint event.
  std::unique_ptr<Conn> OpenStream(std::string* endpoint_event = nullptr,
                                   std::string_view host_header = "") {
    // Since the head and the first event are consumed here, the next ReadChunk of the caller gives
    // the first message. The stream lasts only as long as the returned connection, so a caller has
    // to hold on to it even if it never reads again.
    auto conn = std::make_unique<Conn>(port_);
    EXPECT_TRUE(conn->Send(httpRequest("GET", "/sse", port_, "", host_header)));
    std::optional<HttpReply> head = conn->ReadHead();
    EXPECT_TRUE(head && head->status == 200);
    std::optional<std::string> first = conn->ReadChunk();
    EXPECT_TRUE(first.has_value());
    if (endpoint_event != nullptr) {
      *endpoint_event = first.value_or("");
    }
    return conn;
  }

  std::string EndpointEvent(const std::string& session) const {
    return "event: endpoint\ndata: http://127.0.0.1:" + std::to_string(port_) +
           "/message?sessionId=" + session + "\n\n";
  }

  // Opens an event stream and gives its session id.
  std::unique_ptr<Conn> OpenSession(std::string& session) {
    std::string endpoint;
    auto conn = OpenStream(&endpoint);
    session = SessionOf(endpoint);
    return conn;
  }

  // The session id that an endpoint event names.
  static std::string SessionOf(const std::string& endpoint) {
    // The search for the line end starts at the name, so the line feed behind "event: endpoint" is
    // not taken for it. The 10 is the length of "sessionId=": from "sessionId=client-ab" followed
    // by a line feed this cuts "client-ab".
    size_t at = endpoint.find("sessionId=");
    size_t end = endpoint.find('\n', at);
    // Without the name the result is empty. The check has to come before substr, which would throw
    // for a start past the end.
    return at == std::string::npos ? ""
                                   : endpoint.substr(at + 10, end - at - 10);
  }
};

// Error replies also have to come without a cross-origin header; only the event stream sends one.
void expectPlainText(const HttpReply& reply, int status,
                     const std::string& body) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body, body);
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(reply.header("access-control-allow-origin"), "");
}

TEST_F(SSEServerTest, HealthAnswersForEveryMethod) {
  for (const char* method : {"GET", "POST", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    HttpReply reply = Exchange(httpRequest(method, "/health", port_));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "");
    EXPECT_EQ(reply.body, "{\"connectedAgents\":0,\"status\":\"ok\"}\n");
  }
}

TEST_F(SSEServerTest, OtherPathsAreNotFound) {
  // A path has to match exactly: a trailing or doubled slash, another case or a longer name is
  // enough to miss.
  for (const char* path : {"/", "/sse/", "/message/", "/health/", "/SSE",
                           "/healthz", "/sse/x", "//sse", "/message/x?a=b"}) {
    SCOPED_TRACE(path);
    expectPlainText(Exchange(httpRequest("GET", path, port_)), 404,
                    "404 page not found\n");
  }
}

TEST_F(SSEServerTest, MessageTakesOnlyPost) {
  // Methods are case-sensitive, so "post" is refused like any other. The refusal has to name the
  // permitted method in its Allow header.
  for (const char* method : {"GET", "OPTIONS", "PUT", "DELETE", "post"}) {
    SCOPED_TRACE(method);
    HttpReply reply = Exchange(
        httpRequest(method, "/message?sessionId=client-1", port_, ping(1)));
    expectPlainText(reply, 405, "Method not allowed\n");
    EXPECT_EQ(reply.header("allow"), "POST");
  }
}

TEST_F(SSEServerTest, UnreadableBodyIsAParseErrorAndReachesNoStream) {
  // Registering a client directly gives a session without a socket, whose queue the test can
  // inspect itself.
  Expected<std::shared_ptr<SSEClient>> client = server_->registerClient();
  ASSERT_TRUE(client.ok());
  // The bodies cover nothing at all, blanks, cut-off JSON, values that are not objects and members
  // of the wrong type. A complete null is missing on purpose, as it decodes to a request.
  for (const char* body :
       {"", " ", "{", "{\"method\":", "[1]", "42", "\"ping\"", "{\"method\":5}",
        "{\"jsonrpc\":true,\"method\":\"ping\"}", "nul"}) {
    SCOPED_TRACE(body);
    HttpReply reply = Post("/message?sessionId=" + (*client)->id(), body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, kParseErrorBody);
  }
  SharedMessage queued;
  // An empty queue proves that no parse error was passed on to the session. The message is printed
  // only on failure, and then next has filled it.
  EXPECT_FALSE((*client)->next(queued)) << *queued;
}

TEST_F(SSEServerTest, PostAnswersInItsBody) {
  struct Case {
    std::string body, answer;
  };

  // The id comes back in the form it had, a string as a string and null as null, except that 7.0
  // is answered as 7. Anything after the first complete value is ignored, so two pings in a row
  // give one answer.
  const Case cases[] = {
      {ping(7), pong(7)},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"result\":{}}"},
      {"{\"id\":7.0,\"method\":\"ping\",\"params\":{}}", pong(7)},
      // Only the first JSON value of a body is read.
      {ping(3) + " and then some text", pong(3)},
      {ping(4) + ping(5), pong(4)},
      {"\n\t " + ping(6) + "\n", pong(6)},
      {"null",
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32601,"
       "\"message\":\"Method not found\"}}"},
      {"{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply reply = Post("/message", c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, c.answer);
  }
}

TEST_F(SSEServerTest, StreamOpensWithHeadersAndEndpointEvent) {
  // The server runs inside this process, so its log can be captured, but only if the capture
  // starts before the connection. As the log is read right after the endpoint event, the server
  // has to write its line before it sends that event.
  testing::internal::CaptureStderr();
  Conn conn(port_);
  ASSERT_TRUE(conn.Send(httpRequest("GET", "/sse", port_)));
  std::optional<HttpReply> head = conn.ReadHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "text/event-stream");
  EXPECT_EQ(head->header("cache-control"), "no-cache");
  EXPECT_EQ(head->header("connection"), "keep-alive");
  EXPECT_EQ(head->header("access-control-allow-origin"), "*");
  EXPECT_EQ(head->header("transfer-encoding"), "chunked");
  std::string endpoint = conn.ReadChunk().value_or("");
  std::string session = SessionOf(endpoint);
  EXPECT_TRUE(std::regex_match(session, kSessionForm)) << endpoint;
  EXPECT_EQ(endpoint, EndpointEvent(session));
  std::string log = testing::internal::GetCapturedStderr();
  // The stamp takes 20 characters: ten for the date, eight for the time and two blanks. The min
  // keeps substr from throwing when the log is shorter than that.
  EXPECT_EQ(log.substr(std::min<size_t>(log.size(), 20)),
            "[FarrowQuill] SSE client connected: " + session + "\n");
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FarrowQuill\] )")))
      << log;
}

TEST_F(SSEServerTest, Http10StreamIsWrittenWithoutChunks) {
  Conn conn(port_);
  ASSERT_TRUE(conn.Send("GET /sse HTTP/1.0\r\nHost: 127.0.0.1:" +
                        std::to_string(port_) + "\r\n\r\n"));
  std::optional<HttpReply> head = conn.ReadHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("transfer-encoding"), "");
  // HTTP/1.0 has no chunked coding to mark where an event ends, so the test must know how many
  // bytes to read. All ids have the same length, 7 characters of prefix and 32 digits, so a dummy
  // id gives the right size.
  const size_t size = EndpointEvent("client-" + std::string(32, '0')).size();
  std::string endpoint = conn.Read(size).value_or("");
  std::string session = SessionOf(endpoint);
  EXPECT_EQ(endpoint, EndpointEvent(session));
  EXPECT_EQ(Post("/message?sessionId=" + session, ping(1)).body, pong(1));
  EXPECT_EQ(conn.Read(messageEvent(pong(1)).size()), messageEvent(pong(1)));
}

TEST_F(SSEServerTest, EndpointNamesTheRequestHost) {
  std::string endpoint;
  // The port 8123 is not the one the server listens on. The event has to repeat the Host header as
  // the client sent it, because that is the address under which the client reaches the server.
  auto stream = OpenStream(&endpoint, "Host: localhost:8123\r\n");
  EXPECT_EQ(endpoint,
            "event: endpoint\ndata: "
            "http://localhost:8123/message?sessionId=" +
                SessionOf(endpoint) + "\n\n");
}

// A local process that cannot read a stream must not guess its id.
TEST_F(SSEServerTest, ClientIdsAreRandomAndNeverReused) {
  // The set drops repeated ids, so its size at the end tells whether all eight were different.
  std::set<std::string> ids;
  std::vector<std::unique_ptr<Conn>> streams;
  for (int i = 0; i < 8; ++i) {
    std::string session;
    streams.push_back(OpenSession(session));
    EXPECT_TRUE(std::regex_match(session, kSessionForm)) << session;
    ids.insert(session);
    // Every other stream is closed along the way, so an id that became free again would have the
    // chance to be handed out twice.
    if (i % 2 == 0) {
      streams.back()->Close();
    }
  }
  EXPECT_EQ(ids.size(), 8u);
}

TEST_F(SSEServerTest, PostedResponsesArriveAsMessageEvents) {
  std::string session;
  auto stream = OpenSession(session);

  struct Case {
    std::string body, answer;
  };

  // Failed calls reach the stream as well. "Ping" is such a case, since method names are compared
  // with their case.
  const Case cases[] = {
      {ping(11), pong(11)},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"Ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"error\":{\"code\":-32601,"
       "\"message\":\"Method not found\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Post("/message?sessionId=" + session, c.body).body, c.answer);
    EXPECT_EQ(stream->ReadChunk(), messageEvent(c.answer));
  }
}

TEST_F(SSEServerTest, SessionIdIsDecodedAndUnknownOnesAreIgnored) {
  std::string session;
  auto stream = OpenSession(session);
  // Answered in the body only: no stream has these ids.
  for (const std::string& target :
       {std::string("/message"), std::string("/message?sessionId="),
        std::string("/message?sessionId=client-1"),
        "/message?sessionid=" + session, std::string("/message?sessionId=%zz"),
        "/message?sessionId=" + session.substr(0, session.size() - 1)}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Post(target, ping(1)).body, pong(1));
  }
  // The %2D decodes to the hyphen of "client-", and substr(7) supplies the digits after that
  // prefix. The second sessionId must not win over the first.
  EXPECT_EQ(Post("/message?x=1&sessionId=client%2D" + session.substr(7) +
                     "&sessionId=client-9",
                 ping(2))
                .body,
            pong(2));
  // The first event on the stream is the one addressed to it.
  EXPECT_EQ(stream->ReadChunk(), messageEvent(pong(2)));
}

TEST(QueryValue, TakesTheFirstDecodedValue) {
  struct Case {
    std::string target, value;
  };

  // Names are decoded like values, so "session%49d" is sessionId. Both %20 and the plus sign stand
  // for a blank. A pair with a broken escape is passed over as if absent, which is why "ok" is
  // found behind "%zz", and a missing name looks the same as an empty value.
  const Case cases[] = {
      {"/message?sessionId=client-1", "client-1"},
      {"/message?a=1&sessionId=b%20c+d", "b c d"},
      {"/message?sessionId=a&sessionId=b", "a"},
      {"/message?sessionId=%zz&sessionId=ok", "ok"},
      {"/message?session%49d=v", "v"},
      {"/message?sessionId", ""},
      {"/message?sessionid=x", ""},
      {"/message", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(queryValue(c.target, "sessionId"), c.value);
  }
}

TEST(ResponseHead, WritesTheResponseAsTheRequestAsks) {
  namespace http = boost::beast::http;

  struct Case {
    std::string name;
    http::verb method;
    unsigned version;
    std::string connection;  // the request's Connection header, if any
    HttpResponse res;
    std::string wire;
  };

  // The date is passed in rather than read from the clock, which allows a comparison of every
  // byte.
  const std::string date = "Wed, 16 Dec 2026 11:40:20 GMT";
  // plainText adds a line feed to its text and jsonReply does not: "404 page not found" has 18
  // characters and is sent as 19 bytes, while the JSON "{}" brings its own line feed to reach 3. A
  // Connection header is written only where the outcome differs from the default of the version,
  // that is, for closing under 1.1 and keeping alive under 1.0.
  const Case cases[] = {
      {"json over HTTP/1.1", http::verb::post, 11, "",
       jsonReply(http::status::ok, pong(1)),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
       "Date: " +
           date + "\r\nContent-Length: 36\r\n\r\n" + pong(1)},
      {"plain text, HTTP/1.1 closing", http::verb::get, 11, "close",
       plainText(http::status::not_found, "404 page not found"),
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nConnection: close\r\n"
       "Date: " +
           date + "\r\nContent-Length: 19\r\n\r\n404 page not found\n"},
      {"HTTP/1.0 kept alive", http::verb::get, 10, "keep-alive",
       jsonReply(http::status::ok, "{}\n"),
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n"
       "Connection: keep-alive\r\nDate: " +
           date + "\r\nContent-Length: 3\r\n\r\n{}\n"},
      {"HTTP/1.0 closing by default", http::verb::get, 10, "",
       plainText(http::status::forbidden, "no"),
       "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: " +
           date + "\r\nContent-Length: 3\r\n\r\nno\n"},
      // HEAD: the length of the body a GET would get, and no body.
      {"HEAD", http::verb::head, 11, "", jsonReply(http::status::ok, "{}\n"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
       "Date: " +
           date + "\r\nContent-Length: 3\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req{c.method, "/", c.version};
    // A header that is present but empty is not the same as none, so it is set only when the case
    // names one.
    if (!c.connection.empty()) {
      req.set(http::field::connection, c.connection);
    }
    std::string body = c.method == http::verb::head ? "" : c.res.body;
    EXPECT_EQ(responseHead(req, c.res, date) + body, c.wire);
  }
}

TEST_F(SSEServerTest, StreamThatDoesNotDrainDropsThe65thMessage) {
  // A registered client that nobody reads stands for a stalled stream.
  Expected<std::shared_ptr<SSEClient>> client = server_->registerClient();
  ASSERT_TRUE(client.ok());
  testing::internal::CaptureStderr();
  const std::string target = "/message?sessionId=" + (*client)->id();
  // The queue holds 64 messages, so the post with id 65 finds it full. Its answer still has to
  // arrive in the body, since only the copy for the stream is dropped.
  for (int id = 1; id <= 65; ++id) {
    EXPECT_EQ(Post(target, ping(id)).body, pong(id));
  }
  std::string log = testing::internal::GetCapturedStderr();
  // The whole log has to match, so exactly one line may be written: none for the 64 posts that fit
  // and one for the last.
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FarrowQuill\] )"
                      "SSE client " +
                      (*client)->id() + R"( buffer full, dropping message\n)")))
      << log;
  SharedMessage message;
  // The messages queued first survive and the newest is the one lost, so what the stream gets has
  // no gap in the middle.
  for (int id = 1; id <= 64; ++id) {
    ASSERT_TRUE((*client)->next(message));
    EXPECT_EQ(*message, pong(id));
  }
  EXPECT_FALSE((*client)->next(message));
  // Once there is room again, messages are queued again.
  EXPECT_EQ(Post(target, ping(66)).body, pong(66));
  ASSERT_TRUE((*client)->next(message));
  EXPECT_EQ(*message, pong(66));
}

TEST_F(SSEServerTest, HealthCountsOpenStreamsAndNoticesIdleDisconnects) {
  std::string session;
  auto a = OpenSession(session);
  auto b = OpenStream();
  EXPECT_EQ(Health().body, "{\"connectedAgents\":2,\"status\":\"ok\"}\n");
  // Holding the client here keeps it alive after the server has let go of it, which allows the
  // test to watch done().
  std::shared_ptr<SSEClient> first = server_->findClient(session);
  ASSERT_NE(first, nullptr);
  // Neither stream has anything to write: the close alone must end it.
  a->Close();
  ASSERT_TRUE(eventually([&] { return first->done(); }));
  // No waiting is needed at this point: once done() is true, the client must already be gone from
  // both the count and the lookup.
  EXPECT_EQ(Health().body, "{\"connectedAgents\":1,\"status\":\"ok\"}\n");
  EXPECT_EQ(server_->findClient(session), nullptr);
  // A late sender still holding the ended client is harmless.
  EXPECT_TRUE(first->offer(msg(pong(1))));
  b->Close();
  ASSERT_TRUE(eventually([&] { return server_->clientCount() == 0; }));
  EXPECT_EQ(Health().body, "{\"connectedAgents\":0,\"status\":\"ok\"}\n");
}

// A reset and an orderly shutdown reach the server in different ways, and both have to end the
// stream. The half-closed client could still read, but the end of its sending side is taken as its
// leaving.
TEST_F(SSEServerTest, ResetAndHalfClosedStreamsEnd) {
  auto reset = OpenStream();
  auto half = OpenStream();
  reset->Reset();
  ASSERT_TRUE(eventually([&] { return server_->clientCount() == 1; }));
  half->ShutdownWrite();
  EXPECT_TRUE(eventually([&] { return server_->clientCount() == 0; }));
}

TEST_F(SSEServerTest, BytesSentOnAStreamDoNotEndIt) {
  std::string session;
  auto stream = OpenSession(session);
  // Incoming bytes make the socket readable just as a close does, so the server has to read them
  // to tell the two apart and must not take the first for the second.
  ASSERT_TRUE(stream->Send("stray bytes after the request"));
  EXPECT_EQ(Post("/message?sessionId=" + session, ping(1)).body, pong(1));
  EXPECT_EQ(stream->ReadChunk(), messageEvent(pong(1)));
  EXPECT_EQ(server_->clientCount(), 1u);
}

TEST_F(SSEServerTest, SixtyFourStreamsAtOnce) {
  constexpr int kStreams = 64;
  std::vector<std::unique_ptr<Conn>> streams;
  // Streams are numbered from 1 so that the index is also the id of the ping; slot 0 stays unused.
  std::vector<std::string> sessions(kStreams + 1);
  for (int i = 1; i <= kStreams; ++i) {
    streams.push_back(OpenSession(sessions[i]));
  }
  EXPECT_EQ(Health().body, "{\"connectedAgents\":64,\"status\":\"ok\"}\n");
  // Each stream gets exactly the answer posted for it.
  std::vector<std::thread> posters;
  std::atomic<int> answered{0};
  for (int i = 1; i <= kStreams; ++i) {
    posters.emplace_back([&, i] {
      // Each thread counts only an answer that carries its own id, so a mix-up between parallel
      // posts lowers the total.
      if (Post("/message?sessionId=" + sessions[i], ping(i)).body == pong(i)) {
        ++answered;
      }
    });
  }
  for (std::thread& t : posters) {
    t.join();
  }
  EXPECT_EQ(answered.load(), kStreams);
  for (int i = 1; i <= kStreams; ++i) {
    EXPECT_EQ(streams[i - 1]->ReadChunk(), messageEvent(pong(i)));
  }
  streams.clear();
  EXPECT_TRUE(eventually([&] { return server_->clientCount() == 0; }));
}

TEST_F(SSEServerTest, ConnectionServesManyRequests) {
  Conn conn(port_);
  // Two requests go out in one write. The server must keep what it read beyond the first one and
  // answer both in order.
  ASSERT_TRUE(conn.Send(httpRequest("GET", "/health", port_) +
                        httpRequest("POST", "/message", port_, ping(1))));
  EXPECT_EQ(conn.ReadReply().value_or(HttpReply{}).status, 200);
  EXPECT_EQ(conn.ReadReply().value_or(HttpReply{}).body, pong(1));
  const char* requests[] = {"GET /nowhere", "GET /message", "HEAD /health",
                            "POST /message"};
  const int statuses[] = {404, 405, 200, 200};
  for (size_t i = 0; i < std::size(requests); ++i) {
    SCOPED_TRACE(requests[i]);
    // The text before the blank is the method, and the target starts one character after it: "GET
    // /nowhere" splits into "GET" and "/nowhere".
    std::string method(requests[i], std::string_view(requests[i]).find(' '));
    std::string target = std::string(requests[i]).substr(method.size() + 1);
    ASSERT_TRUE(conn.Send(httpRequest(method, target, port_, ping(2))));
    // A reply to HEAD names a length but carries no body. The reader has to be told, or it would
    // wait for bytes that never come.
    std::optional<HttpReply> reply = conn.ReadReply(method == "HEAD");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, statuses[i]);
  }
}

TEST_F(SSEServerTest, ClosesAfterAnHttp10Response) {
  Conn conn(port_);
  ASSERT_TRUE(conn.Send("GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  std::optional<HttpReply> reply = conn.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "{\"connectedAgents\":0,\"status\":\"ok\"}\n");
  // HTTP/1.0 closes after a response unless the request asks to keep the connection alive, which
  // this one does not.
  EXPECT_TRUE(conn.ServerClosed());
}

TEST_F(SSEServerTest, AnswersExpectContinueBeforeTheBody) {
  Conn conn(port_);
  std::string body = ping(9);
  // Only the head is sent. A server that waited for the body before answering would leave both
  // sides waiting, because the body goes out after the interim reply.
  ASSERT_TRUE(conn.Send(
      "POST /message HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n"));
  std::optional<HttpReply> interim = conn.ReadHead();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.Send(body));
  EXPECT_EQ(conn.ReadReply().value_or(HttpReply{}).body, pong(9));
}

TEST_F(SSEServerTest, RejectsBrokenAndOversizedRequests) {
  struct Case {
    std::string raw;
    int status;
    std::string body;
  };

  // 67108865 is one byte more than 64 MiB (64 * 1024 * 1024 = 67108864), so it is the smallest
  // length that has to be refused. The last case carries a readable body, and it is the trailer
  // after it that grows too large.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400, "Bad Request\n"},
      {"POST /message HTTP/1.1\r\nHost: localhost\r\nContent-Length: x\r\n\r\n",
       400, "Bad Request\n"},
      // Refused from its header alone: the body is never sent.
      {"POST /message HTTP/1.1\r\nHost: localhost\r\n"
       "Content-Length: 67108865\r\n\r\n",
       413, "Request body too large\n"},
      // Fields past the parser's own size limit, and a huge trailer.
      {"GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " +
           std::string(65534, 'a') + "\r\n\r\n",
       431, "Request header too large\n"},
      {"GET /health HTTP/1.1\r\nHost: localhost\r\n" + std::string(65535, 'a') +
           ": x\r\n\r\n",
       431, "Request header too large\n"},
      {"POST /message HTTP/1.1\r\nHost: localhost\r\n"
       "Transfer-Encoding: chunked\r\n\r\n4\r\nnull\r\n0\r\nX-Big: " +
           std::string(70000, 'a') + "\r\n\r\n",
       431, "Request header too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Conn conn(port_);
    ASSERT_TRUE(conn.Send(c.raw));
    std::optional<HttpReply> reply = conn.ReadReply();
    ASSERT_TRUE(reply.has_value());
    expectPlainText(*reply, c.status, c.body);
    EXPECT_EQ(reply->header("connection"), "close");
    // After such an error it is unclear where the next request would begin, so the connection
    // cannot be used again.
    EXPECT_TRUE(conn.ServerClosed());
  }
  // A new connection is served as usual: a broken request costs only its own connection.
  EXPECT_EQ(Health().status, 200);
}

// A body whose end is unknown must not be read as the next request.
TEST_F(SSEServerTest, RefusesBodiesOfUnknownLengthAndCloses) {
  // This is a complete, valid request put in the place of the body. Had the server gone on reading
  // after its refusal, a second reply would follow instead of the close.
  const std::string smuggled = httpRequest("GET", "/health", port_);
  // Only chunked as the final coding tells where a body ends. "xchunked" and "chunked2" contain
  // the word without being that coding, and in "chunked, identity" it is not the last.
  for (const char* coding : {"gzip", "identity", "xchunked",
                             "chunked, identity", "gzip, chunked2"}) {
    SCOPED_TRACE(coding);
    Conn conn(port_);
    ASSERT_TRUE(
        conn.Send("POST /message HTTP/1.1\r\nHost: localhost\r\n"
                  "Transfer-Encoding: " +
                  std::string(coding) + "\r\n\r\n" + smuggled));
    std::optional<HttpReply> reply = conn.ReadReply();
    ASSERT_TRUE(reply.has_value());
    expectPlainText(*reply, 400, "Bad Request\n");
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(conn.ServerClosed()) << "the body was served as a request";
  }
}

TEST_F(SSEServerTest, AbsoluteFormTargetsAreRoutedByTheirPath) {
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  const std::string health = "{\"connectedAgents\":0,\"status\":\"ok\"}\n";

  struct Case {
    std::string target, host;
    int status;
    std::string body;
  };

  // The scheme is matched ignoring case, and a query does not affect the route. A target without a
  // path goes to the 404 answer. User information before a loopback address makes the authority
  // invalid, and a good authority does not make up for a foreign Host header.
  const Case cases[] = {
      {"http://" + self + "/health", self, 200, health},
      {"http://localhost/health?x=1", "localhost", 200, health},
      {"HTTP://[::1]:80/health", "localhost", 200, health},
      {"http://" + self + "/message", self, 200, pong(1)},
      {"http://" + self + "/nowhere", self, 404, "404 page not found\n"},
      {"http://" + self, self, 404, "404 page not found\n"},
      // Both the target's authority and the Host header must be loopback.
      {"http://evil.example/health", self, 403, ""},
      {"http://127.0.0.1.evil.example/health", self, 403, ""},
      {"http://user@127.0.0.1/health", self, 403, ""},
      {"http://" + self + "/health", "evil.example", 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " Host: " + c.host);
    HttpReply reply = Exchange(httpRequest("POST", c.target, port_, ping(1),
                                           "Host: " + c.host + "\r\n"));
    EXPECT_EQ(reply.status, c.status);
    // All refusals share one text, so the cases leave their body empty and it is checked here.
    if (c.status == 403) {
      expectPlainText(reply, 403, "Forbidden: non-loopback Host or Origin\n");
    } else {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

TEST_F(SSEServerTest, OnlyLoopbackHostsAndOriginsAreServed) {
  struct Case {
    std::string headers;
    bool allowed;
  };

  // The name has to match as a whole, ignoring case, so a loopback name followed by another domain
  // fails. A colon needs digits after it: both "localhost:" and "localhost:80x" are refused. Where
  // Host or Origin comes twice, one good value does not cover a bad one. A missing Origin is fine,
  // but the literal null is not.
  const Case cases[] = {
      {"Host: 127.0.0.1\r\n", true},
      {"Host: localhost:19100\r\n", true},
      {"Host: LocalHost\r\n", true},
      {"Host: [::1]:80\r\n", true},
      {"Host: localhost\r\nOrigin: http://localhost:3000\r\n", true},
      {"Host: localhost\r\nOrigin: http://127.0.0.1\r\n", true},
      {"Host: localhost\r\nOrigin: http://[::1]:8080\r\n", true},
      {"Host: evil.example\r\n", false},
      {"Host: 127.0.0.1.evil.example\r\n", false},
      {"Host: localhost.evil.example:80\r\n", false},
      {"Host: localhost:\r\n", false},
      {"Host: localhost:80x\r\n", false},
      {"Host: 0.0.0.0\r\n", false},
      {"Host: \r\n", false},
      {"Host: localhost\r\nHost: evil.example\r\n", false},
      {"Host: localhost\r\nOrigin: http://evil.example\r\n", false},
      {"Host: localhost\r\nOrigin: null\r\n", false},
      {"Host: localhost\r\nOrigin: http://localhost.evil.example\r\n", false},
      {"Host: localhost\r\nOrigin: https://evil.example\r\n", false},
      {"Host: localhost\r\nOrigin: http://localhost\r\n"
       "Origin: http://evil.example\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    for (const char* target : {"/health", "/message", "/sse"}) {
      SCOPED_TRACE(target);
      // Exchange needs a reply that ends, and the reply of an open stream has no end.
      if (c.allowed && std::string_view(target) == "/sse") {
        continue;  // streams are opened by the tests above
      }
      HttpReply reply =
          Exchange(httpRequest("POST", target, port_, ping(1), c.headers));
      if (c.allowed) {
        EXPECT_EQ(reply.status, 200);
      } else {
        expectPlainText(reply, 403, "Forbidden: non-loopback Host or Origin\n");
      }
    }
  }
  // The refused requests for /sse must not leave a registered client behind.
  EXPECT_EQ(server_->clientCount(), 0u);
}

TEST_F(SSEServerTest, PlanRunsOfSeveralPostsOverlap) {
  // Each run waits until all have started, so the calls finish only if they
  // run at the same time; run one after another, the first would give up.
  constexpr int kRuns = 4;
  // The stream object lives only for this statement, so the plan is written out and closed before
  // the first post. The 4 in the script has to equal kRuns. A run gives up after 200 rounds of
  // 0.05 seconds, about ten seconds, and then fails with status 1.
  std::ofstream(dir_ + "/meet.yaml") << R"yaml(name: meet
inputs:
  id:
    required: true
steps:
  - id: meet
    run: |
      touch "arrived.${{inputs.id}}"
      i=0
      while [ "$(ls arrived.* | wc -l)" -lt 4 ]; do
        i=$((i+1)); [ $i -gt 200 ] && exit 1
        sleep 0.05
      done
)yaml";
  std::string session;
  auto stream = OpenSession(session);
  // The vector has its full size before the threads start, so each one writes to its own element
  // and no lock is needed.
  std::vector<std::string> answers(kRuns);
  std::vector<std::thread> posters;
  for (int i = 0; i < kRuns; ++i) {
    posters.emplace_back([&, i] {
      std::string call =
          "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) +
          ",\"method\":\"tools/call\",\"params\":{\"name\":\"plan.run\","
          "\"arguments\":{\"file\":\"meet.yaml\",\"inputs\":{\"id\":\"" +
          std::to_string(i) + "\"}}}}";
      answers[i] = Post("/message?sessionId=" + session, call).body;
    });
  }
  for (std::thread& t : posters) {
    t.join();
  }
  std::set<std::string> run_ids;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(answers[i]);
    // With the last argument false, bad JSON gives a discarded value instead of an exception, and
    // the check for an object below catches it.
    nlohmann::json answer = nlohmann::json::parse(answers[i], nullptr, false);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["id"], i);
    // The tool's result is JSON held as a string inside the JSON answer, so it takes a second
    // parse.
    nlohmann::json result = nlohmann::json::parse(
        answer["result"]["content"][0]["text"].get<std::string>(), nullptr,
        false);
    EXPECT_EQ(result["success"], true);
    run_ids.insert(result["run_id"].get<std::string>());
  }
  // Runs that start at nearly the same moment still need ids of their own.
  EXPECT_EQ(run_ids.size(), static_cast<size_t>(kRuns));
  // Each answer also reached the stream, in whatever order the runs ended.
  std::set<std::string> events;
  for (int i = 0; i < kRuns; ++i) {
    events.insert(stream->ReadChunk().value_or(""));
  }
  for (const std::string& answer : answers) {
    EXPECT_EQ(events.count(messageEvent(answer)), 1u);
  }
}

// A server with its deadlines and caps lowered so that tests reach them fast.
class SSEServerLimitsTest : public SSEServerTest {
 protected:
  // The idle deadline is twice the head deadline, so a test can pause between requests for longer
  // than a head may take. The 100 bytes of queue hold two 36-byte answers, and four connections
  // are few enough to use up in a loop.
  ServerLimits Limits() const override {
    ServerLimits limits;
    limits.head_deadline = std::chrono::milliseconds(300);
    limits.idle_deadline = std::chrono::milliseconds(600);
    limits.body_grace = std::chrono::milliseconds(300);
    limits.body_pace = 2000;
    limits.max_connections = 4;
    limits.stream_queue_bytes = 100;
    return limits;
  }

  // Sends the pieces one by one with a pause before each, until one fails.
  static void trickle(Conn& conn, const std::vector<std::string>& pieces,
                      std::chrono::milliseconds pause) {
    for (const std::string& piece : pieces) {
      std::this_thread::sleep_for(pause);
      // A failed send is expected here: the server may answer and close before all pieces are out.
      if (!conn.Send(piece)) {
        return;
      }
    }
  }
};

// One connection never sends a byte and the other has had its answer. Neither has a request under
// way, so both are closed without a 408.
TEST_F(SSEServerLimitsTest, ClosesSilentAndIdleConnectionsUnanswered) {
  Conn silent(port_);
  Conn idle(port_);
  ASSERT_TRUE(idle.Send(httpRequest("GET", "/health", port_)));
  ASSERT_EQ(idle.ReadReply().value_or(HttpReply{}).status, 200);
  EXPECT_TRUE(silent.ServerClosed());
  EXPECT_TRUE(idle.ServerClosed());
}

TEST_F(SSEServerLimitsTest, AnswersTooSlowRequestsWith408) {
  struct Case {
    std::string name, start;
    std::vector<std::string> pieces;
  };

  // Both senders make steady progress and are still too slow. The 60 single bytes take three
  // seconds against a head deadline of 300 ms, so the deadline has to cover the whole head and not
  // each read. The body gets 10 bytes every 50 ms, 200 a second against a pace of 2000.
  const Case cases[] = {
      {"head a byte at a time", "GET /health HTTP/1.1\r\nHost: localhost\r\n",
       std::vector<std::string>(60, "a")},
      {"body below its pace",
       "POST /message HTTP/1.1\r\nHost: localhost\r\n"
       "Content-Length: 10000\r\n\r\n",
       std::vector<std::string>(60, std::string(10, ' '))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port_);
    ASSERT_TRUE(conn.Send(c.start));
    // The pieces go out on a second thread so that the reply can be read while they are still
    // being sent.
    std::thread sender(
        [&] { trickle(conn, c.pieces, std::chrono::milliseconds(50)); });
    std::optional<HttpReply> reply = conn.ReadReply();
    // The join has to come before the ASSERT: leaving the test with a thread still joinable would
    // end the whole program.
    sender.join();
    ASSERT_TRUE(reply.has_value());
    expectPlainText(*reply, 408, "Request timeout\n");
    EXPECT_EQ(reply->header("connection"), "close");
  }
}

TEST_F(SSEServerLimitsTest, ServesClientsThatKeepTheirPace) {
  Conn conn(port_);
  ASSERT_TRUE(conn.Send(httpRequest("GET", "/health", port_)));
  ASSERT_EQ(conn.ReadReply().value_or(HttpReply{}).status, 200);
  // The next request comes within the idle deadline, its body in pieces
  // over longer than the grace period but faster than the pace.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Blanks after the JSON value fill the body up to 3000 bytes. They do not change the answer,
  // since only the first value is read.
  std::string body = ping(5) + std::string(3000 - ping(5).size(), ' ');
  ASSERT_TRUE(
      conn.Send("POST /message HTTP/1.1\r\nHost: localhost\r\n"
                "Content-Length: 3000\r\n\r\n"));
  std::vector<std::string> pieces;
  // Ten pieces of 300 bytes, each after 60 ms, take about 600 ms. That is twice the grace period,
  // but at 5000 bytes a second it stays well above the pace of 2000.
  for (size_t at = 0; at < body.size(); at += 300) {
    pieces.push_back(body.substr(at, 300));
  }
  trickle(conn, pieces, std::chrono::milliseconds(60));
  EXPECT_EQ(conn.ReadReply().value_or(HttpReply{}).body, pong(5));
}

TEST_F(SSEServerLimitsTest, NeverCutsAStreamOrARunningCall) {
  // The nap of one second is longer than each deadline of this fixture. During it the post waits
  // for its answer and the stream has nothing to send, and neither may be cut off.
  std::ofstream(dir_ + "/nap.yaml")
      << "name: nap\nsteps:\n  - id: nap\n    run: sleep 1\n";
  std::string session;
  auto stream = OpenSession(session);
  std::string call =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{"
      "\"name\":\"plan.run\",\"arguments\":{\"file\":\"nap.yaml\"}}}";
  std::string answer = Post("/message?sessionId=" + session, call).body;
  // The result text sits inside a JSON string, so its quotes appear in the answer with a backslash
  // before them.
  EXPECT_NE(answer.find("\\\"success\\\": true"), std::string::npos) << answer;
  EXPECT_EQ(stream->ReadChunk(), messageEvent(answer));
  EXPECT_EQ(Post("/message?sessionId=" + session, ping(2)).body, pong(2));
  EXPECT_EQ(stream->ReadChunk(), messageEvent(pong(2)));
}

TEST_F(SSEServerLimitsTest, RefusesConnectionsPastTheCapUntilOneCloses) {
  std::vector<std::unique_ptr<Conn>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(OpenStream());
  }
  Conn refused(port_);
  // No request is sent here: the refusal has to come as soon as the connection is accepted.
  std::optional<HttpReply> reply = refused.ReadReply();
  ASSERT_TRUE(reply.has_value());
  expectPlainText(*reply, 503, "Too many connections\n");
  EXPECT_TRUE(refused.ServerClosed());
  streams.pop_back();
  EXPECT_TRUE(eventually([&] {
    Conn conn(port_);
    // The server notices the closed stream only after a while, so the attempt is repeated with a
    // new connection each time. The count has to be 3, as the connection that asks takes the
    // fourth place without being a stream.
    return conn.Send(httpRequest("GET", "/health", port_)) &&
           conn.ReadReply().value_or(HttpReply{}).body ==
               "{\"connectedAgents\":3,\"status\":\"ok\"}\n";
  }));
}

// Three messages are far below the limit of 64, so the dropped one can only come from the byte
// bound: 36 + 36 = 72 fits, and another 36 would make 108. The post still gets its answer in the
// body.
TEST_F(SSEServerLimitsTest, StreamQueueIsBoundedInBytes) {
  Expected<std::shared_ptr<SSEClient>> client = server_->registerClient();
  ASSERT_TRUE(client.ok());
  testing::internal::CaptureStderr();
  // Two answers of 36 bytes fit in 100 bytes, a third does not.
  for (int id = 1; id <= 3; ++id) {
    EXPECT_EQ(Post("/message?sessionId=" + (*client)->id(), ping(id)).body,
              pong(id));
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("SSE client " + (*client)->id() +
                     " buffer full, dropping message\n"),
            std::string::npos)
      << log;
  SharedMessage message;
  for (int id = 1; id <= 2; ++id) {
    ASSERT_TRUE((*client)->next(message));
    EXPECT_EQ(*message, pong(id));
  }
  EXPECT_FALSE((*client)->next(message));
}

TEST(SSEClient, TakesOneMessageOverTheByteBoundOnlyWhenEmpty) {
  // Declared before the client, the budget is also destroyed after it.
  PendingBytes pending(0);
  SSEClient client("client-1", eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), 10,
                   pending);
  // The bound is 10 bytes, yet 25 are accepted because the queue is empty; otherwise a long answer
  // could never be delivered at all. While it is queued, even one more byte is refused.
  EXPECT_TRUE(client.offer(msg(std::string(25, 'x'))));
  EXPECT_FALSE(client.offer(msg("y")));
  SharedMessage message;
  ASSERT_TRUE(client.next(message));
  EXPECT_TRUE(client.offer(msg("12345")));
  // 5 + 5 reaches the bound of 10 exactly and is still accepted, so only going beyond it is
  // refused. Once the first five bytes are taken, the single byte that was refused before fits.
  EXPECT_TRUE(client.offer(msg("67890")));
  EXPECT_FALSE(client.offer(msg("z")));
  ASSERT_TRUE(client.next(message));
  EXPECT_TRUE(client.offer(msg("z")));
}

TEST(ListenSSE, BindsLoopbackOnly) {
  // Port 0 lets the system choose a free one, so the real number has to be read back from the
  // acceptor.
  Expected<std::unique_ptr<SSEListener>> listener = listenSSE(0);
  ASSERT_TRUE(listener.ok());
  boost::asio::ip::tcp::endpoint local = (*listener)->acceptor.local_endpoint();
  EXPECT_EQ(local.address().to_string(), "127.0.0.1");
  EXPECT_NE(local.port(), 0);
}

TEST(ListenSSE, ReportsWhyListeningFailed) {
  // This listener stays open to the end of the test, which keeps its port in use for the first
  // case.
  Expected<std::unique_ptr<SSEListener>> taken = listenSSE(0);
  ASSERT_TRUE(taken.ok());
  int64_t port = (*taken)->acceptor.local_endpoint().port();

  struct Case {
    // The wide type lets 65536 and -1 through unchanged; in 16 bits they would turn into 0 and
    // 65535. Both are refused as ports before any address is named, so their message lacks the
    // 127.0.0.1.
    int64_t port;
    std::string message;
  };

  const Case cases[] = {
      {port, "listen tcp 127.0.0.1:" + std::to_string(port) +
                 ": bind: address already in use"},
      {65536, "listen tcp: address 65536: invalid port"},
      {-1, "listen tcp: address -1: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Expected<std::unique_ptr<SSEListener>> listener = listenSSE(c.port);
    ASSERT_FALSE(listener.ok());
    EXPECT_EQ(listener.error().message(), c.message);
  }
}

TEST(ServeSSE, ReturnsTheListenerFailure) {
  Expected<std::unique_ptr<SSEListener>> listener = listenSSE(0);
  ASSERT_TRUE(listener.ok());
  int port = (*listener)->acceptor.local_endpoint().port();
  auto server = std::make_shared<SSEServer>(ServerOptions{"/", ""});
  // Shutting a listening socket down makes every later accept fail.
  ASSERT_EQ(shutdown((*listener)->acceptor.native_handle(), SHUT_RD), 0);
  // On Linux, accept on a socket shut down like this fails with EINVAL, which is the "invalid
  // argument" expected below. serve has to return that error with the address it was accepting on,
  // since trying again would never succeed.
  Expected<void> served = server->serve((*listener)->acceptor);
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(
      served.error().message(),
      "accept tcp 127.0.0.1:" + std::to_string(port) + ": invalid argument");
}

TEST(SSEClient, HoldsSixtyFourMessagesInOrder) {
  // The default byte bound is far above what these short texts add up to, so the refusals here
  // come from the number of messages.
  SSEClient queue("client-1", eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC),
                  ServerLimits{}.stream_queue_bytes, test_pending);
  for (int i = 0; i < 64; ++i) {
    EXPECT_TRUE(queue.offer(msg(std::to_string(i))));
  }
  EXPECT_FALSE(queue.offer(msg("64")));
  SharedMessage message;
  // Each lap takes one message and puts one back, so the queue is full again and the next offer
  // fails: a take frees exactly one place. The laps remove 0, 1 and 2, so 3 to 63 remain, followed
  // by the three new ones.
  for (int lap = 0; lap < 3; ++lap) {
    ASSERT_TRUE(queue.next(message));
    EXPECT_TRUE(queue.offer(msg("again")));
    EXPECT_FALSE(queue.offer(msg("full")));
  }
  EXPECT_EQ(*message, "2");
  for (int i = 3; i < 64; ++i) {
    ASSERT_TRUE(queue.next(message));
    EXPECT_EQ(*message, std::to_string(i));
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(queue.next(message));
    EXPECT_EQ(*message, "again");
  }
  EXPECT_FALSE(queue.next(message));
}

// The 80000 messages have to pass through 64 places, so the senders often find the queue full and
// try again. Each text names its sender and its number, such as "2:17", which lets the receiver
// spot a message that is lost, repeated or out of turn.
TEST(SSEClient, ManyProducersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  SSEClient queue("client-1", eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC),
                  ServerLimits{}.stream_queue_bytes, test_pending);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kEach; ++i) {
        while (!queue.offer(msg(std::to_string(p) + ":" + std::to_string(i)))) {
          std::this_thread::yield();
        }
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  bool in_order = true;
  SharedMessage message;
  while (received < kProducers * kEach) {
    if (!queue.next(message)) {
      std::this_thread::yield();
      continue;
    }
    size_t colon = message->find(':');
    int p = std::stoi(message->substr(0, colon));
    // Only the order within one sender is fixed; messages of different senders may mix freely. The
    // outcome is collected and checked after the join, because returning early would leave threads
    // running that still use the queue.
    in_order = in_order && std::stoi(message->substr(colon + 1)) == next[p];
    ++next[p];
    ++received;
  }
  for (std::thread& t : producers) {
    t.join();
  }
  EXPECT_TRUE(in_order);
  EXPECT_FALSE(queue.next(message));
  for (int p = 0; p < kProducers; ++p) {
    EXPECT_EQ(next[p], kEach);
  }
}

// The poll does not wait; it only tells whether a wake-up is pending. Reading the eight bytes sets
// the counter of the eventfd back to zero, so a second call returns false until the client is
// woken again.
bool woken(const SSEClient& client) {
  pollfd fd{client.wake_fd(), POLLIN, 0};
  uint64_t count;
  return poll(&fd, 1, 0) == 1 && read(client.wake_fd(), &count, 8) == 8;
}

TEST(SSEClient, WakesTheHandlerOnlyWhileItWaits) {
  SSEClient client("client-1", eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC),
                   ServerLimits{}.stream_queue_bytes, test_pending);
  ASSERT_TRUE(client.offer(msg("busy")));
  EXPECT_FALSE(woken(client)) << "the handler was not waiting";
  // readyToWait doubles as a last look at the queue. A handler that went to sleep with a message
  // already queued would not be woken for it, so it has to take that message first.
  EXPECT_FALSE(client.readyToWait()) << "a message is queued";
  SharedMessage message;
  ASSERT_TRUE(client.next(message));
  ASSERT_TRUE(client.readyToWait());
  // The handler has now announced that it waits, so this offer has to wake it. The second one adds
  // nothing the handler would have to be woken for again.
  ASSERT_TRUE(client.offer(msg("one")));
  ASSERT_TRUE(client.offer(msg("two")));
  EXPECT_TRUE(woken(client));
  EXPECT_FALSE(woken(client)) << "one wake-up per wait";
}

// A handler's loop against many senders: a lost wake-up leaves a message
// queued while the handler sleeps, which the time-out turns into a failure
// (the loop then drains without waiting, so the senders still finish).
TEST(SSEClient, NoWakeUpIsLostUnderManySenders) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  SSEClient client("client-1", eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC),
                   ServerLimits{}.stream_queue_bytes, test_pending);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&client] {
      for (int i = 0; i < kEach; ++i) {
        while (!client.offer(msg("m"))) {
          std::this_thread::yield();
        }
      }
    });
  }
  int received = 0;
  bool stalled = false;
  SharedMessage message;
  while (received < kProducers * kEach) {
    // After a time-out the loop no longer sleeps. It keeps emptying the queue, since senders that
    // find it full would otherwise spin for good and the join would hang.
    if (stalled) {
      std::this_thread::yield();
    } else if (client.readyToWait()) {
      pollfd fd{client.wake_fd(), POLLIN, 0};
      // Five seconds without a wake-up while messages are still due count as a lost one, as the
      // senders offer without a pause.
      stalled = poll(&fd, 1, 5000) == 0;
      // The read clears the wake-up, so the next wait does not end at once on an old one. The
      // descriptor is non-blocking, so the read also returns after a time-out, when there is
      // nothing to read.
      uint64_t count;
      (void)!read(client.wake_fd(), &count, sizeof count);
    }
    // The queue is emptied before the next wait, since one wake-up may stand for several messages.
    while (client.next(message)) {
      ++received;
    }
  }
  for (std::thread& t : producers) {
    t.join();
  }
  // This check comes after the join, so a failure is reported only when no thread uses the client
  // any more.
  EXPECT_FALSE(stalled) << "slept with " << received << " messages taken";
  EXPECT_EQ(received, kProducers * kEach);
}

}  // namespace
}  // namespace fq::mcp
