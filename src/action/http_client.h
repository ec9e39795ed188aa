// The one HTTP client of the "http" action: libcurl opened on first use,
// redirects followed here, a pool of handles that keeps connections alive.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

struct sockaddr;

namespace fq::action {

struct CurlApi;

// What kind of address sa is when a request limited to public hosts may not
// connect to it ("loopback address", "private address", "link-local
// address", "unspecified address", "cloud metadata address"); empty when it
// may. IPv4-mapped IPv6 addresses count as their IPv4 address.
std::string refusedKind(const sockaddr* sa);

using AddressRule = std::string (*)(const sockaddr* sa);

inline constexpr char kCurlLibrary[] = "libcurl.so.4";

// The most of one response body the "http" action keeps.
inline constexpr size_t kMaxBodyBytes = size_t{16} << 20;

// content-type -> Content-Type, X-REQUEST-ID -> X-Request-Id; a name with a
// blank or another character not allowed in a header name comes back as is.
std::string canonicalHeaderKey(std::string_view name);

class HTTPClient {
 public:
  struct Request {
    std::string method;
    std::string url;
    bool has_body = false;
    std::string body;
    std::map<std::string, std::string> headers;  // canonical name -> value
    // Connect only to public addresses: no loopback, private, link-local or
    // cloud-metadata one, on any hop. Such requests use no proxy, whose own
    // address would be the one checked, and no connection opened before.
    bool public_only = false;
  };

  struct Response {
    long status = 0;
    std::string body;
  };

  // timeout bounds each whole exchange, redirects and body included;
  // max_body each response body. The library is opened by name on the first
  // request. Requests limited to public addresses refuse those for which
  // rule gives a kind.
  HTTPClient(std::chrono::milliseconds timeout, size_t max_body,
             std::string library = kCurlLibrary,
             AddressRule rule = refusedKind);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends the request and follows up to 10 redirects; a redirect to another
  // origin (scheme, host, port) keeps only the Accept, Accept-Language,
  // Content-Type and User-Agent headers of the request. Errors carry the whole
  // message: "http: failed to create request: ...", "http: request failed:
  // ..." or "http: failed to read response: ..." (a body longer than
  // max_body included). A stop by signal (runner::Stop) ends a request under
  // way within about a second, with "...: interrupted by SIGTERM" after the
  // prefix. Safe from several threads.
  Expected<Response> Do(Request req);

 private:
  Expected<const CurlApi*> load();
  Expected<Response> follow(const CurlApi& api, void* handle, Request req);
  void* acquire(const CurlApi& api);
  void release(const CurlApi& api, void* handle);

  const std::chrono::milliseconds timeout_;
  const size_t max_body_;
  const std::string library_;
  const AddressRule rule_;
  std::once_flag loaded_;
  std::unique_ptr<CurlApi> api_;  // set once loading succeeded
  std::string load_error_;
  std::mutex idle_mu_;
  std::vector<void*> idle_;  // easy handles with their open connections
};

}  // namespace fq::action
