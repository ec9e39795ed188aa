// The HTTP/1.1 wire layer of the SSE transport: reading requests, writing
// whole responses and event streams, request targets and the loopback rule.
// Private to mcp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace fq::mcp {

using HttpRequest =
    boost::beast::http::request<boost::beast::http::string_body>;

// A whole response as the handlers build it; writeResponse adds the status
// line, Connection, Date and Content-Length.
struct HttpResponse {
  boost::beast::http::status status;
  std::string_view content_type;  // a literal; no header when empty
  bool nosniff;                   // sends X-Content-Type-Options: nosniff
  std::string body;
  std::string_view allow = {};  // a literal; the Allow header when not empty
};

// Beast's views are Boost's own type in this Boost version.
inline std::string_view stdView(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

// Reads the next request whole. "Expect: 100-continue" is answered before the
// body is read, so such clients do not stall. A body over 64 MiB gets 413 and
// a malformed request 400; nullopt says the connection is done.
std::optional<HttpRequest> readRequest(boost::asio::ip::tcp::socket& socket,
                                       boost::beast::flat_buffer& buffer);

// The response as it goes on the wire (headers only for HEAD), with the
// request's version and keep-alive and the given Date.
std::string serializeResponse(const HttpRequest& req, const HttpResponse& res,
                              std::string_view date);

// Writes the response in one write, dated now; false when the connection
// must close afterwards.
bool writeResponse(boost::asio::ip::tcp::socket& socket, const HttpRequest& req,
                   const HttpResponse& res);

// The plain-text error form: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the message and a line feed.
HttpResponse plainText(boost::beast::http::status status,
                       std::string_view message);

HttpResponse jsonReply(boost::beast::http::status status, std::string body);

// 405 "Method not allowed" in the plain-text form, with Allow: allowed.
HttpResponse methodNotAllowed(std::string_view allowed);

// 202 Accepted with an empty body and no Content-Type.
HttpResponse accepted();

// The path of a request target, without its query.
std::string_view targetPath(std::string_view target);

// The first value of a query parameter of a request target, percent-decoded;
// empty when absent.
std::string queryValue(std::string_view target, std::string_view name);

// True when there is one Host, a loopback name (127.0.0.1, localhost, [::1],
// with or without port), and every Origin is such a name after "http://".
bool loopbackSender(const HttpRequest& req);

// "event: NAME\ndata: DATA\n\n"
std::string sseEvent(std::string_view name, std::string_view data);

// Writes one event stream (streams are opened by GET only): chunked for
// HTTP/1.1, raw for HTTP/1.0, whose body ends with the connection. Write
// failures are not reported: the stream ends when its client goes, which the
// caller watches for.
class EventWriter {
 public:
  EventWriter(boost::asio::ip::tcp::socket& socket, const HttpRequest& req);

  // The status line and headers go out with the first event, in one write.
  void start(std::string_view first_event);

  // One event as it goes on the wire (a chunk under HTTP/1.1); several
  // framed events may be sent together.
  std::string frame(std::string_view event) const;
  void send(const std::string& bytes);

 private:
  boost::asio::ip::tcp::socket& socket_;
  bool http11_;
};

}  // namespace fq::mcp
