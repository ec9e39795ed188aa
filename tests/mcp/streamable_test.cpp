// The HTTP server's paths for newer clients: Streamable HTTP at /mcp, /sse
// for GET only, and unanswered notifications on /message. A server on an
// ephemeral 127.0.0.1 port per test, driven with exact request bytes.
#include "mcp/streamable.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http_client.h"
#include "http_server_fixture.h"
#include "mcp/json_read.h"

namespace fq::mcp {
namespace {

using sse_client::Conn;
using sse_client::HttpReply;
using sse_client::httpRequest;

// The id is pasted in as raw JSON, so the caller supplies any quotes itself: ping("null") asks
// with a null id, and ping("\"b\"") with the string id "b".
std::string ping(std::string_view id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) +
         ",\"method\":\"ping\"}";
}

// The exact reply to a ping with the same raw id. It ends without a newline, while the 400 bodies
// below end with one; bodies are compared byte for byte, so the difference counts.
std::string pong(std::string_view id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"result\":{}}";
}

// Without an id member this is a notification, which is owed no answer: the tests expect a 202
// with an empty body for it.
constexpr char kInitialized[] =
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}";
constexpr char kParseErrorBody[] =
    "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":"
    "\"Parse error\"}}\n";
// Kept without a newline so that it can stand as an element inside a batch answer. The empty batch
// row adds the newline itself, because there the error is the whole 400 body.
constexpr char kInvalidRequest[] =
    "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":"
    "\"Invalid Request\"}}";

// The id is raw JSON again. A refused notification has no id to echo and a refused batch is
// answered as a whole, so both rows pass null here.
std::string unsupportedVersion(std::string_view id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) +
         ",\"error\":{\"code\":-32600,\"message\":\"Unsupported protocol "
         "version; supported versions: 2024-11-05, 2025-03-26, 2025-06-18, "
         "2025-11-25\"}}\n";
}

using HttpPaths = HttpServerTest;

// Each row posts one body to /mcp and pins the status, the whole body and the headers. The rows
// fall into three outcomes: 200 with an answer, 202 with nothing, and 400 with an error that ends
// in a newline.
TEST_F(HttpPaths, McpAnswersEachKindOfBody) {
  struct Case {
    // The headers member holds complete header lines, each with its own \r\n, since it goes into
    // the request as it stands. The what member only labels a failure.
    std::string what, headers, body;
    int status;
    std::string answer;  // the exact body
  };

  const std::string v = "MCP-Protocol-Version: ";
  // A literal null counts as a request without a known method, not as a parse error, and text
  // after the first JSON value is ignored. In a batch, requests and stray values get an element
  // and notifications and responses get none: ping 1, a notification and ping "b" give two
  // answers. A batch with nothing to answer becomes a 202. The version header is checked for
  // notifications and batches too.
  const Case cases[] = {
      {"request", "", ping("1"), 200, pong("1")},
      {"request with id null", "", ping("null"), 200, pong("null")},
      {"notification", "", kInitialized, 202, ""},
      {"client response", "", "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}",
       202, ""},
      {"unreadable", "", "{\"jsonrpc\":", 400, kParseErrorBody},
      {"empty", "", "", 400, kParseErrorBody},
      {"wrong member type", "", "{\"id\":1,\"method\":7}", 400,
       kParseErrorBody},
      {"literal null", "", "null", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32601,"
       "\"message\":\"Method not found\"}}"},
      {"text after the value", "", ping("2") + " trailing", 200, pong("2")},
      {"batch", "",
       "[" + ping("1") + "," + kInitialized + ", " + ping("\"b\"") + "]", 200,
       "[" + pong("1") + "," + pong("\"b\"") + "]"},
      {"batch without requests", "",
       std::string(" [") + kInitialized + "," +
           "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}]",
       202, ""},
      {"batch with a stray value", "", "[5," + ping("3") + ",null]", 200,
       std::string("[") + kInvalidRequest + "," + pong("3") +
           ",{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32601,"
           "\"message\":\"Method not found\"}}]"},
      {"empty batch", "", "[ ]", 400, std::string(kInvalidRequest) + "\n"},
      {"unreadable batch", "", "[" + ping("1") + ",", 400, kParseErrorBody},
      {"version spoken", v + "2025-06-18\r\n", ping("4"), 200, pong("4")},
      {"oldest version spoken", v + "2024-11-05\r\n", ping("4"), 200,
       pong("4")},
      {"version not spoken", v + "2099-01-01\r\n", ping("5"), 400,
       unsupportedVersion("5")},
      {"empty version", v + "\r\n", ping("\"s\""), 400,
       unsupportedVersion("\"s\"")},
      {"version not spoken, notification", v + "1.0\r\n", kInitialized, 400,
       unsupportedVersion("null")},
      {"version not spoken, batch", v + "2099-01-01\r\n", "[" + ping("6") + "]",
       400, unsupportedVersion("null")},
      {"session id", "Mcp-Session-Id: abc\r\n", ping("7"), 200, pong("7")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply reply = Post("/mcp", c.body, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
    // A 202 has no body and so must name no content type; the 400 errors are JSON just like the
    // 200 answers.
    EXPECT_EQ(reply.header("content-type"),
              c.status == 202 ? "" : "application/json");
    // No session id is handed out, not even in the row whose request brings one.
    EXPECT_EQ(reply.header("mcp-session-id"), "");
    // This holds for the empty body as well: a 202 must state a length of 0, not leave the header
    // out.
    EXPECT_EQ(reply.header("content-length"), std::to_string(c.answer.size()));
  }
}

// GET is among the refused methods, so /mcp offers no stream of its own to a client that tries to
// open one.
TEST_F(HttpPaths, McpTakesOnlyPost) {
  for (const char* method : {"GET", "DELETE", "PUT", "OPTIONS", "HEAD"}) {
    SCOPED_TRACE(method);
    // A HEAD reply carries no body even when its headers describe one, so Exchange is told which
    // kind of reply it reads and the expected body below becomes empty.
    bool head = std::string_view(method) == "HEAD";
    HttpReply reply = Exchange(httpRequest(method, "/mcp", port_, ""), head);
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.header("allow"), "POST");
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, head ? "" : "Method not allowed\n");
  }
}

TEST_F(HttpPaths, McpServesLoopbackSendersOnly) {
  // Host and Origin agree with each other here, as they would for a web page whose name resolves
  // to 127.0.0.1. Agreement must not be enough; the names have to be loopback names.
  EXPECT_EQ(
      Post("/mcp", ping("1"),
           "Host: evil.example.com\r\nOrigin: http://evil.example.com\r\n")
          .status,
      403);
  // A foreign Origin is refused on its own, without a foreign Host beside it.
  EXPECT_EQ(
      Post("/mcp", ping("1"), "Origin: http://evil.example.com\r\n").status,
      403);
  EXPECT_EQ(
      Post("/mcp", ping("1"), "Host: localhost\r\nOrigin: http://localhost\r\n")
          .status,
      200);
  // The path is matched exactly, so a trailing slash names something else and gives 404.
  EXPECT_EQ(Post("/mcp/", ping("1")).status, 404);
}

TEST_F(HttpPaths, McpInitializeNegotiatesTheVersion) {
  struct Case {
    std::string asked, answered;
  };

  // A version the server speaks is echoed. An unknown one gets the newest known version in a
  // normal result, so 2026-07-28 is answered with 2025-11-25; the same kind of mismatch in the
  // version header would be a 400.
  const Case cases[] = {{"2024-11-05", "2024-11-05"},
                        {"2025-03-26", "2025-03-26"},
                        {"2025-11-25", "2025-11-25"},
                        {"2026-07-28", "2025-11-25"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    HttpReply reply = Post(
        "/mcp",
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":"
        "{\"protocolVersion\":\"" +
            c.asked + "\",\"capabilities\":{}}}");
    // The whole body is compared, so this also pins the member order and the server's own version,
    // and has to change together with them.
    EXPECT_EQ(reply.body,
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"capabilities\":{"
              "\"tools\":{}},\"protocolVersion\":\"" +
                  c.answered +
                  "\",\"serverInfo\":{\"name\":\"farrowquill\",\"version\":"
                  "\"0.2.0\"}}}");
  }
  // /message keeps its one revision.
  EXPECT_NE(Post("/message",
                 "{\"id\":1,\"method\":\"initialize\",\"params\":{"
                 "\"protocolVersion\":\"2025-11-25\"}}")
                .body.find("\"protocolVersion\":\"2024-11-05\""),
            std::string::npos);
}

TEST_F(HttpPaths, McpToolListFollowsTheVersionHeader) {
  // The same body goes out for every row, so differences in the answer come from the header alone.
  const std::string list =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}";

  struct Case {
    std::string headers;
    bool annotations, titles;
  };

  // Annotations appear from 2025-03-26 on and titles from 2025-06-18 on. The row in lower case
  // shows that the header's name is matched without regard to case.
  const Case cases[] = {
      {"", true, false},  // no header: 2025-03-26
      {"MCP-Protocol-Version: 2024-11-05\r\n", false, false},
      {"MCP-Protocol-Version: 2025-03-26\r\n", true, false},
      {"mcp-protocol-version: 2025-06-18\r\n", true, true},
      {"MCP-Protocol-Version: 2025-11-25\r\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    std::string body = Post("/mcp", list, c.headers).body;
    EXPECT_EQ(body.find("\"annotations\":") != std::string::npos,
              c.annotations);
    EXPECT_EQ(body.find("\"title\":\"Run plan\"") != std::string::npos,
              c.titles);
  }
  // /message speaks 2024-11-05, so its list lacks annotations just as /mcp's does under that
  // version.
  EXPECT_EQ(Post("/message", list).body.find("annotations"), std::string::npos);
}

// Answered only after it ran: the plan's file is there when the 202 arrives.
TEST_F(HttpPaths, NotificationsAreDispatchedBeforeThe202) {
  // The sleep makes an early 202 visible: if the reply left before the plan had finished, the file
  // would not exist yet when the test looks for it.
  std::ofstream(dir_ + "/touch.yaml")
      << "name: touch\nsteps:\n  - id: t\n    run: sleep 0.2; echo > touched\n";
  // A tools/call without an id, so it is a notification although it names a tool with a side
  // effect.
  const std::string run =
      "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":"
      "\"plan.run\",\"arguments\":{\"file\":\"touch.yaml\"}}}";
  for (const char* target : {"/mcp", "/message"}) {
    SCOPED_TRACE(target);
    // Clears the file of the previous round; otherwise /message could pass on what /mcp had left
    // behind.
    std::filesystem::remove(dir_ + "/touched");
    HttpReply reply = Post(target, run);
    EXPECT_EQ(reply.status, 202);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/touched"));
  }
}

// A client's response answers nothing of this server's, so it is no request
// either: /message treats it as /mcp does.
TEST_F(HttpPaths, MessageAnswersNotificationsAndResponsesWith202Only) {
  // The stream has to be opened first, because its first event names the /message address, with a
  // query, that the posts below must use.
  auto stream = std::make_unique<Conn>(port_);
  ASSERT_TRUE(stream->Send(httpRequest("GET", "/sse", port_)));
  ASSERT_TRUE(stream->ReadHead().has_value());
  std::string endpoint = stream->ReadChunk().value_or("");
  size_t at = endpoint.find("/message?");
  ASSERT_NE(at, std::string::npos) << endpoint;
  // Takes the text from "/message?" up to the line end, which must stay out because the target
  // goes into a request line.
  const std::string target = endpoint.substr(at, endpoint.find('\n', at) - at);

  // The third body is an error response with a string id and no jsonrpc member; it still counts as
  // a response and gets the bare 202.
  for (const char* body :
       {kInitialized, "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}",
        "{\"id\":\"a\",\"error\":{\"code\":-1,\"message\":\"no\"}}"}) {
    SCOPED_TRACE(body);
    HttpReply reply = Post(target, body);
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("content-type"), "");
    EXPECT_EQ(reply.header("content-length"), "0");
  }
  // The next event on the stream is the answer to the next request.
  EXPECT_EQ(Post(target, ping("3")).body, pong("3"));
  // Had one of the three posts above put an event on the stream, it would be read here in place of
  // the pong.
  EXPECT_EQ(stream->ReadChunk(), "event: message\ndata: " + pong("3") + "\n\n");
}

TEST_F(HttpPaths, SseTakesOnlyGet) {
  for (const char* method : {"POST", "HEAD", "OPTIONS", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    bool head = std::string_view(method) == "HEAD";
    // All but HEAD carry a ping, so the test also shows that a readable message posted to /sse is
    // refused, not answered.
    HttpReply reply = Exchange(
        httpRequest(method, "/sse", port_, head ? "" : ping("1")), head);
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.header("allow"), "GET");
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.body, head ? "" : "Method not allowed\n");
  }
  // No stream was opened.
  EXPECT_EQ(server_->clientCount(), 0u);
}

TEST(ArrayItems, SplitsACheckedArray) {
  struct Case {
    std::string array;
    std::vector<std::string> items;
  };

  // Commas and brackets inside strings and nested values do not split: the last row holds five
  // items, one of them the string "a,]". White space around an item is dropped, while the item's
  // own text stays as written.
  const Case cases[] = {
      {"[]", {}},
      {" [ \n ] ", {}},
      {"[1]", {"1"}},
      {"[ 1 , \"a,]\" ,{\"k\":[1,2]}, [], null ]",
       {"1", "\"a,]\"", "{\"k\":[1,2]}", "[]", "null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.array);
    // The views own no text, so c.array has to outlive them; the copies into strings are made for
    // the comparison.
    std::vector<std::string_view> got = arrayItems(c.array);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.items);
  }
}

}  // namespace
}  // namespace fq::mcp
