// The SSE transport's HTTP/1.1 wire layer over Beast's synchronous API.
#include "mcp/sse_http.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include <boost/beast/core/string.hpp>

#include "base/base.h"

namespace fq::mcp {

namespace {

// A POST body is read whole before it is decoded; this bounds the memory one
// request may take.
constexpr uint64_t kBodyLimit = uint64_t{64} << 20;
// Below the parser's own 65,534-byte limit on one field, which it enforces
// by throwing; chunked trailers are bounded by the buffer's size instead.
constexpr uint32_t kHeaderLimit = 64 << 10;
// The longest a blocked read goes without looking at its deadline, so with default limits a
// deadline may be noticed up to a second late.
constexpr std::chrono::milliseconds kTick{1000};

// The current time as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
// A connection answers many requests a second.
std::string_view httpDate() {
  // Each thread keeps its own stamp, so connections served in parallel share no state and need no
  // lock here.
  thread_local base::SecondStamp stamp("%a, %d %b %Y %H:%M:%S GMT", true);
  return stamp.Now();
}

// The answer to a request that could not be read, or nullopt when the
// connection simply ended.
std::optional<HttpResponse> readFailureReply(const error_code& ec,
                                             bool mid_request) {
  if (ec == http::error::body_limit) {
    return plainText(http::status::payload_too_large, "Request body too large");
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return plainText(http::status::request_header_fields_too_large,
                     "Request header too large");
  }
  // A connection that went quiet before sending a byte of a request is closed without an answer; a
  // 408 there could be taken for the reply to a request the client is only now sending.
  if (ec == net::error::timed_out) {
    if (!mid_request) {
      return std::nullopt;
    }
    return plainText(http::status::request_timeout, "Request timeout");
  }
  // bad_target serves only to reach Beast's HTTP error category. Socket errors such as a reset
  // belong to another category and get no reply.
  bool protocol =
      ec.category() == error_code(http::error::bad_target).category();
  // These two are in the HTTP category as well, but they mean that the peer closed its side,
  // between requests or in the middle of one. What remains is malformed input, including the
  // bad_transfer_encoding set by readWhole, and gets 400.
  if (!protocol || ec == http::error::end_of_stream ||
      ec == http::error::partial_message) {
    return std::nullopt;
  }
  return plainText(http::status::bad_request, "Bad Request");
}

// Compares the start of s with an ASCII prefix, ignoring letter case.
bool hasPrefixIgnoringCase(std::string_view s, std::string_view prefix) {
  // The length test comes first, since the view built below covers prefix.size() bytes of s.
  return s.size() >= prefix.size() &&
         boost::beast::iequals(
             boost::beast::string_view(s.data(), prefix.size()),
             boost::beast::string_view(prefix.data(), prefix.size()));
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
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. A '%' with fewer than two characters after it,
      // as in "a%4", fails the bounds test above and makes the whole string invalid.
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
    // A matching prefix is not enough: "localhost.example" leaves ".example", which is neither
    // empty nor a port, and is refused.
    std::string_view rest = host.substr(name.size());
    if (rest.empty()) {
      return true;
    }
    // rest holds at least one character here, so substr(1) cannot throw; "localhost:" leaves an
    // empty port and is refused.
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

// A Transfer-Encoding whose last coding is not chunked leaves the body's end
// unknown; reading on would serve the body as the next request.
bool ambiguousFraming(const http::request_parser<http::string_body>& parser) {
  return parser.get().count(http::field::transfer_encoding) > 0 &&
         !parser.chunked();
}

// The parser throws on a field past its own size limit, which kHeaderLimit
// keeps out of reach; a length error still ends as 431.
void readWhole(RequestStream& stream, boost::beast::flat_buffer& buffer,
               http::request_parser<http::string_body>& parser,
               error_code& ec) {
  try {
    // The head is read on its own first, because the framing check and the Expect answer must both
    // happen before any wait for the body.
    http::read_header(stream, buffer, parser, ec);
    if (!ec && ambiguousFraming(parser)) {
      ec = http::error::bad_transfer_encoding;
    }
    if (!ec && boost::beast::iequals(parser.get()[http::field::expect],
                                     "100-continue")) {
      if (!sendAll(
              stream.socket(),
              {net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"))},
              stream.writeDeadline())) {
        // sendAll tells only that it failed, not why, so a broken connection is also reported as a
        // timeout here.
        ec = net::error::timed_out;
      }
    }
    if (!ec) {
      // Must come before the read, which would otherwise still run under the head's fixed
      // deadline. Body bytes that arrived together with the head are already in the buffer and do
      // not count towards the pace.
      stream.expectBody();
      http::read(stream, buffer, parser, ec);
    }
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
  }
}

}  // namespace

// Keeps references to the socket and the limits, so both must outlive the stream. Including the
// limits in the minimum makes a deadline shorter than kTick noticed in time.
RequestStream::RequestStream(tcp::socket& socket, const ServerLimits& limits)
    : socket_(socket), limits_(limits) {
  // A blocked read returns once per tick to look at its deadline.
  auto tick = std::min(
      {kTick, limits.head_deadline, limits.idle_deadline, limits.body_grace});
  // The floor of one millisecond matters because a zero SO_RCVTIMEO means no timeout at all, and a
  // silent peer would then block the read forever. A tick of 250 ms becomes 250,000 us, so the
  // timeval is {0, 250000}; 1000 ms becomes {1, 0}.
  auto usec = std::max<int64_t>(1000, std::chrono::microseconds(tick).count());
  timeval timeout{static_cast<time_t>(usec / 1000000),
                  static_cast<suseconds_t>(usec % 1000000)};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout,
             sizeof timeout);
}

void RequestStream::expectRequest(bool first, bool buffered) {
  // Bytes left in the buffer from the previous read already belong to this request, so it counts
  // as begun and gets the head deadline at once. Only a later request with nothing buffered starts
  // on the idle deadline, which counted() replaces when the first byte arrives.
  started_ = buffered;
  restart_on_first_byte_ = !first && !buffered;
  phase_ = Phase::kHead;
  deadline_ = Clock::now() + (restart_on_first_byte_ ? limits_.idle_deadline
                                                     : limits_.head_deadline);
}

void RequestStream::expectBody() {
  phase_ = Phase::kBody;
  body_start_ = Clock::now();
  body_bytes_ = 0;
  deadline_ = body_start_ + limits_.body_grace;
}

void RequestStream::counted(size_t n, Clock::time_point now) {
  started_ = true;
  if (phase_ == Phase::kBody) {
    body_bytes_ += n;
    // A configured pace of 0 would divide by zero below.
    uint64_t pace = std::max<uint64_t>(limits_.body_pace, 1);
    // Always computed from the body's start, so a fast stretch earns time for a slow one. With a
    // grace of 10 s and a pace of 65,536, having 655,360 bytes allows 10,000 ms more, 20 s in
    // total. Multiplying before dividing keeps fractions: 32,768 bytes add 500 ms.
    deadline_ = body_start_ + limits_.body_grace +
                std::chrono::milliseconds(body_bytes_ * 1000 / pace);
  } else if (restart_on_first_byte_) {
    // Cleared so that this happens once per request: later head bytes do not move the deadline,
    // and a client sending one byte at a time cannot stretch it.
    restart_on_first_byte_ = false;
    deadline_ = now + limits_.head_deadline;
  }
}

// Returns when bytes arrive, the peer closes, the deadline passes or the socket fails. A tick
// before the deadline and an interrupted call both just read again.
size_t RequestStream::receive(void* data, size_t size, error_code& ec) {
  for (;;) {
    ssize_t n = recv(socket_.native_handle(), data, size, 0);
    Clock::time_point now = Clock::now();
    if (n > 0) {
      // Runs before the deadline test because these bytes may move the deadline, from idle to head
      // or further along the body's pace.
      counted(static_cast<size_t>(n), now);
      // Catches a peer whose bytes keep coming, so that recv never times out and the tick branch
      // below is never reached. The late bytes are discarded, and as started_ is now set, the
      // request can be answered with 408.
      ec = now > deadline_ ? error_code(net::error::timed_out) : error_code();
      return ec ? 0 : static_cast<size_t>(n);
    }
    if (n == 0) {
      // Beast turns this into end_of_stream or partial_message, depending on whether part of a
      // message was read; readFailureReply stays silent on both.
      ec = net::error::eof;
      return 0;
    }
    bool tick = errno == EAGAIN || errno == EWOULDBLOCK;
    if (tick && now >= deadline_) {
      ec = net::error::timed_out;
      return 0;
    }
    if (!tick && errno != EINTR) {
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }
}

std::optional<HttpRequest> readRequest(RequestStream& stream,
                                       boost::beast::flat_buffer& buffer) {
  // The parser is new for each request, while the caller's buffer carries over: it may already
  // hold the start of the next request, so the same buffer must be passed for the whole
  // connection.
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  error_code ec;
  readWhole(stream, buffer, parser, ec);
  if (!ec) {
    return parser.release();
  }
  if (std::optional<HttpResponse> reply =
          readFailureReply(ec, stream.midRequest())) {
    // There is no complete request to answer, so an empty one supplies the version and the
    // "Connection: close" that responseHead derives from it.
    HttpRequest closing;
    closing.keep_alive(false);
    writeResponse(stream.socket(), closing, *reply, stream.writeDeadline());
  }
  return std::nullopt;
}

// Built by hand rather than through Beast's serializer: a response is a few
// fixed headers, and this path runs once per request.
std::string responseHead(const HttpRequest& req, const HttpResponse& res,
                         std::string_view date) {
  unsigned version = req.version();
  std::string_view reason = stdView(http::obsolete_reason(res.status));
  std::string out;
  out.reserve(160);
  out += "HTTP/";
  // Beast keeps the version as a two-digit number: 11 gives '1' and '1', 10 gives '1' and '0'.
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += std::to_string(static_cast<unsigned>(res.status));
  out += ' ';
  out += reason;
  out += "\r\n";
  if (!res.content_type.empty()) {
    out += "Content-Type: ";
    out += res.content_type;
    out += "\r\n";
  }
  if (!res.allow.empty()) {
    out += "Allow: ";
    out += res.allow;
    out += "\r\n";
  }
  if (res.nosniff) {
    out += "X-Content-Type-Options: nosniff\r\n";
  }
  // HTTP/1.1 keeps a connection unless told otherwise, HTTP/1.0 the reverse.
  if (version >= 11 && !req.keep_alive()) {
    out += "Connection: close\r\n";
  } else if (version < 11 && req.keep_alive()) {
    out += "Connection: keep-alive\r\n";
  }
  out += "Date: ";
  out += date;
  out += "\r\nContent-Length: ";
  // Counts the full body even for HEAD, where writeResponse then leaves the body out.
  out += std::to_string(res.bodyText().size());
  out += "\r\n\r\n";
  return out;
}

// The pieces still to send after n bytes of them went out.
void consume(std::vector<net::const_buffer>& pieces, size_t n) {
  size_t done = 0;
  // With pieces of 100, 20 and 50 bytes and n = 110, the first is dropped, 10 remain, and the
  // second then starts at its eleventh byte. The >= also drops empty pieces at the front, even
  // when n is 0.
  while (done < pieces.size() && n >= pieces[done].size()) {
    n -= pieces[done].size();
    ++done;
  }
  pieces.erase(pieces.begin(), pieces.begin() + static_cast<ptrdiff_t>(done));
  if (!pieces.empty()) {
    pieces.front() += n;
  }
}

// Waits until the socket takes bytes again; false when deadline passed first
// or the connection failed.
bool awaitWritable(int fd, std::chrono::milliseconds deadline) {
  pollfd p{fd, POLLOUT, 0};
  int ready;
  while ((ready = poll(&p, 1, static_cast<int>(deadline.count()))) < 0 &&
         errno == EINTR) {
  }
  // An error or hang-up also wakes poll; without POLLOUT it counts as failure.
  return ready > 0 && (p.revents & POLLOUT) != 0;
}

bool sendAll(tcp::socket& socket, std::vector<net::const_buffer> pieces,
             std::chrono::milliseconds deadline) {
  int fd = socket.native_handle();
  // Drops leading empty pieces, such as those of an empty body sent alone. If nothing is left, the
  // call succeeds without a write; sending zero bytes would return 0 and be taken for a failure
  // below.
  consume(pieces, 0);
  while (!pieces.empty()) {
    std::vector<iovec> iov;
    // The kernel refuses more than IOV_MAX pieces in one call; the rest go out in later rounds,
    // since the list is rebuilt from what is still unsent.
    for (size_t i = 0; i < pieces.size() && i < IOV_MAX; ++i) {
      iov.push_back({const_cast<void*>(pieces[i].data()), pieces[i].size()});
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    // Never blocks: the wait below is what the deadline bounds, restarted
    // whenever the peer takes bytes.
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      consume(pieces, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      // A peer that has gone away ends here as an ordinary error, because MSG_NOSIGNAL suppresses
      // the SIGPIPE that would otherwise end the process.
      return false;
    } else if (!awaitWritable(fd, deadline)) {
      // The close that follows resets the connection: the kernel drops
      // the bytes the peer never took instead of holding them.
      linger abort{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      return false;
    }
  }
  return true;
}

bool writeResponse(tcp::socket& socket, const HttpRequest& req,
                   const HttpResponse& res,
                   std::chrono::milliseconds deadline) {
  std::string head = responseHead(req, res, httpDate());
  // head and body are only pointed to by the buffers below; that works because sendAll is done
  // with them when it returns.
  std::string_view body =
      req.method() == http::verb::head ? "" : res.bodyText();
  return sendAll(socket, {net::buffer(head), net::buffer(body)}, deadline) &&
         req.keep_alive();
}

HttpResponse plainText(http::status status, std::string_view message) {
  return {status, "text/plain; charset=utf-8", true,
          std::string(message) + "\n"};
}

HttpResponse jsonReply(http::status status, std::string body) {
  return {status, "application/json", false, std::move(body)};
}

HttpResponse methodNotAllowed(std::string_view allowed) {
  HttpResponse res =
      plainText(http::status::method_not_allowed, "Method not allowed");
  // Stored as a view, so the text passed in must outlive the response.
  res.allow = allowed;
  return res;
}

HttpResponse accepted() {
  return {http::status::accepted, "", false, ""};
}

std::string_view targetPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::optional<std::string_view> localTarget(std::string_view target) {
  size_t scheme = hasPrefixIgnoringCase(target, "http://")    ? 7
                  : hasPrefixIgnoringCase(target, "https://") ? 8
                                                              : 0;
  if (scheme == 0) {
    return target;
  }
  std::string_view rest = target.substr(scheme);
  size_t end = rest.find_first_of("/?");
  if (!loopbackHost(rest.substr(0, end))) {
    return std::nullopt;
  }
  return end == std::string_view::npos ? "/" : rest.substr(end);
}

std::string tooManyConnectionsReply() {
  HttpRequest closing;
  closing.keep_alive(false);
  HttpResponse res =
      plainText(http::status::service_unavailable, "Too many connections");
  return responseHead(closing, res, httpDate()) + res.body;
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
    std::optional<std::string> value =
        percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    // Names are compared after decoding, and a pair with a broken escape is passed over rather
    // than ending the search: "/m?x=%zz&x=a+b" gives "a b" for x. A parameter without '=' counts
    // as present with an empty value, which callers cannot tell from an absent one.
    if (key && value && *key == name) {
      return *value;
    }
  }
  return "";
}

bool loopbackSender(const HttpRequest& req) {
  auto hosts = req.equal_range(http::field::host);
  // The test for no Host must come first, since std::next may not step past the end of an empty
  // range. Two Host fields are refused even when both are loopback names.
  if (hosts.first == hosts.second || std::next(hosts.first) != hosts.second ||
      !loopbackHost(stdView(hosts.first->value()))) {
    return false;
  }
  auto origins = req.equal_range(http::field::origin);
  // A request without any Origin passes, as clients other than browsers usually send none.
  for (auto it = origins.first; it != origins.second; ++it) {
    if (!loopbackOrigin(stdView(it->value()))) {
      return false;
    }
  }
  return true;
}

std::string sseEvent(std::string_view name, std::string_view data) {
  std::string out = "event: ";
  // name and data go out as they are, so neither may contain a line break: it would start a new
  // field, and a blank line would end the event early.
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

EventWriter::EventWriter(tcp::socket& socket, const HttpRequest& req,
                         std::chrono::milliseconds deadline)
    : socket_(socket), http11_(req.version() == 11), deadline_(deadline) {}

bool EventWriter::start(std::string_view first_event) {
  std::string out = http11_ ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
  out +=
      "Access-Control-Allow-Origin: *\r\n"
      "Cache-Control: no-cache\r\n"
      "Connection: keep-alive\r\n"
      "Content-Type: text/event-stream\r\n"
      "Date: ";
  out += httpDate();
  out += "\r\n";
  // Neither form sends a Content-Length, as the stream's length is unknown.
  out += http11_ ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n";
  out += frame(first_event);
  return sendAll(socket_, {net::buffer(out)}, deadline_);
}

// Under HTTP/1.1 the event must not be empty: a chunk of size 0 marks the end of the body and
// would finish the stream for the client.
std::string EventWriter::frame(std::string_view event) const {
  if (!http11_) {
    return std::string(event);
  }
  char size[20];
  // The size is in hexadecimal and covers the event without the closing line break: 26 bytes give
  // "1a". Sixteen digits, the line break and the terminating zero fit in the 20 bytes.
  int n = snprintf(size, sizeof size, "%zx\r\n", event.size());
  return std::string(size, n) + std::string(event) + "\r\n";
}

bool EventWriter::sendMessages(
    const std::vector<std::shared_ptr<const std::string>>& batch) {
  constexpr std::string_view kOpen = "event: message\ndata: ";
  // The blank line that ends the event belongs to the chunk's data; the last "\r\n" under HTTP/1.1
  // is framing and is left out of the chunk size.
  std::string_view close = http11_ ? "\n\n\r\n" : "\n\n";
  // Each message's chunk-size line and event prefix; reserved so that the
  // buffers pointing into them stay valid.
  std::vector<std::string> heads;
  heads.reserve(batch.size());
  std::vector<net::const_buffer> pieces;
  pieces.reserve(batch.size() * 3);
  for (const std::shared_ptr<const std::string>& message : batch) {
    std::string head;
    if (http11_) {
      char size[20];
      // The 2 stands for the event's closing "\n\n". The prefix is 21 bytes, so a message of 100
      // bytes makes a chunk of 123 and the line "7b".
      int n = snprintf(size, sizeof size, "%zx\r\n",
                       kOpen.size() + message->size() + 2);
      head.assign(size, n);
    }
    head += kOpen;
    heads.push_back(std::move(head));
    // Must point at the string stored in heads, not at the local head, which is gone before the
    // write. The messages themselves are kept alive by the caller's batch until sendAll returns.
    pieces.push_back(net::buffer(heads.back()));
    pieces.push_back(net::buffer(*message));
    pieces.push_back(net::buffer(close.data(), close.size()));
  }
  return sendAll(socket_, std::move(pieces), deadline_);
}

}  // namespace fq::mcp
