// Sending requests through libcurl. Redirects are decided here rather than by
// curl, so that methods, bodies, credentials and schemes follow exact rules.
#include "action/http_client.h"

#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>

#include "action/curl_api.h"
#include "action/reach.h"
#include "base/base.h"
#include "runner/runner.h"

namespace fq::action {
namespace {

using Clock = std::chrono::steady_clock;
using Request = HTTPClient::Request;
using Response = HTTPClient::Response;

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxIdleHandles = 8;
constexpr char kCreateFailed[] = "http: failed to create request: ";
constexpr char kRequestFailed[] = "http: request failed: ";
constexpr char kReadFailed[] = "http: failed to read response: ";

// Headers the client writes from the request itself; values given for them
// would contradict the request line or the body actually sent.
constexpr std::initializer_list<const char*> kOwnHeaders = {
    "Host", "Content-Length", "Transfer-Encoding", "Trailer"};

// The request's own headers that go on to another origin after a redirect;
// credentials and every other header stay with the origin they were meant for.
constexpr std::initializer_list<const char*> kCrossOriginHeaders = {
    "Accept", "Accept-Language", "Content-Type", "User-Agent"};

// What one request-response exchange gave.
struct Hop {
  long status = 0;
  std::string body;
  std::string location;  // the Location header as sent
};

// Filled by curl's callbacks while one exchange runs.
struct Transfer {
  size_t max_body = 0;
  bool too_large = false;  // the body ran past max_body; curl was stopped
  std::string body;
  long last_status = 0;
  std::string location;       // of the latest response
  bool headers_done = false;  // the final response's header block ended
  int stopped_by = 0;         // the signal of a stop that ended the transfer
  ReachCheck reach;           // of a request limited to public addresses
};

// ASCII only, whatever the locale says.
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isLetterOrDigit(char c) {
  return isLetter(c) || (c >= '0' && c <= '9');
}

bool isTokenChar(char c) {
  return isLetterOrDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// Control characters other than tab would end the header line early: a value
// holding CR LF could smuggle in headers of its own.
bool isHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// The URL's scheme in lower case, or "" when the URL does not start with one.
std::string schemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isLetter(url[0])) {
    return "";
  }
  for (char c : url.substr(0, colon)) {
    if (!isLetterOrDigit(c) && c != '+' && c != '-' && c != '.') {
      return "";
    }
  }
  return lower(std::string(url.substr(0, colon)));
}

// "<method> "<url>": <reason>" after the kind of failure.
Error failure(const char* kind, const Request& req, std::string_view reason) {
  return Error(kind + req.method + " " + base::Quote(req.url) + ": " +
               std::string(reason));
}

Expected<void> checkRequest(const Request& req) {
  if (!isToken(req.method)) {
    return Error(kCreateFailed + ("invalid method " + base::Quote(req.method)));
  }
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name)) {
      return failure(kRequestFailed, req,
                     "invalid header field name " + base::Quote(name));
    }
    if (!isHeaderValue(value)) {
      return failure(kRequestFailed, req,
                     "invalid header field value for " + base::Quote(name));
    }
  }
  return {};
}

Expected<void> checkScheme(const Request& req) {
  std::string scheme = schemeOf(req.url);
  if (scheme != "http" && scheme != "https") {
    return failure(kRequestFailed, req,
                   "unsupported protocol scheme " + base::Quote(scheme));
  }
  return {};
}

std::string urlError(const CurlApi& api, CURLUcode rc) {
  if (api.url_strerror != nullptr) {
    return api.url_strerror(rc);
  }
  return "malformed URL (error " + std::to_string(rc) + ")";
}

// One part of a parsed URL, the scheme's default port when it has none.
Expected<std::string> urlPart(const CurlApi& api, CURLU* u, CURLUPart which) {
  char* part = nullptr;
  CURLUcode rc = api.url_get(u, which, &part, CURLU_DEFAULT_PORT);
  std::string text = part != nullptr ? part : "";
  api.free(part);
  if (rc != CURLUE_OK) {
    return Error(urlError(api, rc));
  }
  return text;
}

Expected<std::string> originParts(const CurlApi& api, CURLU* u) {
  Expected<std::string> scheme = urlPart(api, u, CURLUPART_SCHEME);
  if (!scheme.ok()) {
    return scheme;
  }
  Expected<std::string> host = urlPart(api, u, CURLUPART_HOST);
  if (!host.ok()) {
    return host;
  }
  Expected<std::string> port = urlPart(api, u, CURLUPART_PORT);
  if (!port.ok()) {
    return port;
  }
  return lower(*scheme + "://" + *host + ":" + *port);
}

// "scheme://host:port" of the URL in lower case, judged by curl's own parser
// since curl is what sends the request.
Expected<std::string> originOf(const CurlApi& api, const std::string& url) {
  CURLU* u = api.url();
  if (u == nullptr) {
    return Error("out of memory");
  }
  CURLUcode rc = api.url_set(u, CURLUPART_URL, url.c_str(), 0);
  Expected<std::string> origin =
      rc == CURLUE_OK ? originParts(api, u) : Error(urlError(api, rc));
  api.url_cleanup(u);
  return origin;
}

// Returning less than was handed over makes curl end the transfer, so an
// endless body costs no more than the limit.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (size * n > t->max_body - t->body.size()) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, size * n);
  return size * n;
}

// Notes the status lines and the end of the final header block: a failure
// after that is a failure to read the response.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    t->last_status = 0;
    t->location.clear();
    if (sp != std::string_view::npos) {
      std::from_chars(line.data() + sp + 1, line.data() + line.size(),
                      t->last_status);
    }
  } else if (line == "\r\n" || line == "\n") {
    t->headers_done = t->last_status >= 200;
  } else if (line.size() > 9 &&
             lower(std::string(line.substr(0, 9))) == "location:" &&
             t->location.empty()) {
    t->location = base::TrimSpace(line.substr(9));
  }
  return size * n;
}

// curl calls this all through a transfer, about once a second even while the
// server is silent: a stop by signal ends the transfer there rather than at
// the time-out, so that an interrupted run leaves no request behind.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  t->stopped_by = runner::StopSignal();
  return t->stopped_by != 0 ? 1 : 0;
}

std::string interruptedBy(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return "interrupted by " + (abbrev != nullptr
                                  ? std::string("SIG") + abbrev
                                  : "signal " + std::to_string(sig));
}

// The request's header lines; an empty value is written "Name;", curl's way
// of sending a header without a value.
Expected<curl_slist*> headerList(const CurlApi& api, const Request& req) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : req.headers) {
    if (std::find(kOwnHeaders.begin(), kOwnHeaders.end(), name) ==
        kOwnHeaders.end()) {
      lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
  }
  if (req.has_body && !req.headers.contains("Expect")) {
    // Without this curl holds back large bodies waiting for 100 Continue.
    lines.push_back("Expect:");
  }
  bool posts =
      req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (!req.has_body && posts) {
    // Servers may refuse these methods without a length.
    lines.push_back("Content-Length: 0");
  }
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* next = api.slist_append(list, line.c_str());
    if (next == nullptr) {
      api.slist_free_all(list);
      return Error("out of memory");
    }
    list = next;
  }
  return list;
}

void setMethod(const CurlApi& api, CURL* h, const Request& req) {
  if (req.method == "HEAD") {
    api.easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  if (req.has_body) {
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                    static_cast<curl_off_t>(req.body.size()));
    api.easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
  if (req.has_body || req.method != "GET") {
    api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

// Every address is checked where its socket is opened. A proxy would be the
// one address checked, and a kept connection was opened without the check.
void limitToPublic(const CurlApi& api, CURL* h, Transfer& t) {
  api.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openPublicSocket);
  api.easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t.reach);
  api.easy_setopt(h, CURLOPT_PROXY, "");
  api.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
}

// curl opens its sockets without close-on-exec; a kept-alive connection
// must not reach the commands that steps start.
int closeOnExec(void*, curl_socket_t fd, curlsocktype) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

void setOptions(const CurlApi& api, CURL* h, const Request& req,
                long timeout_ms, curl_slist* headers, Transfer& t, char* err) {
  api.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Web requests only. Redirects are followed here, not by curl, and the
  // scheme is checked before every hop as well.
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  api.easy_setopt(h, CURLOPT_USERAGENT, "farrowquill");
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  api.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &closeOnExec);
  setMethod(api, h, req);
  if (req.public_only) {
    limitToPublic(api, h, t);
  }
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// One request and its response, within what is left of the time limit.
Expected<Hop> exchange(const CurlApi& api, CURL* h, const Request& req,
                       Clock::time_point deadline, size_t max_body,
                       AddressRule rule) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  if (left.count() <= 0) {
    return failure(kRequestFailed, req, "timed out before the next redirect");
  }
  if (int sig = runner::StopSignal(); sig != 0) {
    return failure(kRequestFailed, req, interruptedBy(sig));
  }
  Expected<curl_slist*> headers = headerList(api, req);
  if (!headers.ok()) {
    return failure(kRequestFailed, req, headers.error().message());
  }
  Transfer t;
  t.max_body = max_body;
  t.reach.rule = rule;
  char err[CURL_ERROR_SIZE] = "";
  api.easy_reset(h);
  setOptions(api, h, req, static_cast<long>(left.count()), *headers, t, err);
  CURLcode rc = api.easy_perform(h);
  long status = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  api.easy_reset(h);  // drops the pointers to this frame's buffers
  api.slist_free_all(*headers);
  if (t.stopped_by != 0) {
    return failure(t.headers_done ? kReadFailed : kRequestFailed, req,
                   interruptedBy(t.stopped_by));
  }
  if (!t.reach.refused.empty()) {
    return failure(kRequestFailed, req, t.reach.refused);
  }
  if (t.too_large) {
    return failure(
        kReadFailed, req,
        "response body larger than " + std::to_string(max_body) + " bytes");
  }
  if (rc != CURLE_OK) {
    return failure(t.headers_done ? kReadFailed : kRequestFailed, req,
                   err[0] != '\0' ? err : api.easy_strerror(rc));
  }
  Hop hop;
  hop.status = status;
  hop.body = std::move(t.body);
  hop.location = std::move(t.location);
  return hop;
}

// Where a redirect response points, resolved against the request's URL; ""
// when the response is no redirect to follow.
Expected<std::string> redirectTarget(const CurlApi& api, const Request& req,
                                     const Hop& hop) {
  if (!isRedirect(hop.status) || hop.location.empty()) {
    return std::string();
  }
  CURLU* u = api.url();
  if (u == nullptr) {
    return Error("out of memory");
  }
  // Any scheme is accepted here so that the check before the next hop can
  // name it; spaces are encoded the way browsers do.
  CURLUcode rc = api.url_set(u, CURLUPART_URL, req.url.c_str(), 0);
  if (rc == CURLUE_OK) {
    rc = api.url_set(
        u, CURLUPART_URL, hop.location.c_str(),
        CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  }
  char* full = nullptr;
  if (rc == CURLUE_OK) {
    rc = api.url_get(u, CURLUPART_URL, &full, 0);
  }
  std::string target = full != nullptr ? full : "";
  api.free(full);
  api.url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Error("failed to parse Location header " +
                 base::Quote(hop.location) + ": " + urlError(api, rc));
  }
  return target;
}

// The next request after a redirect: 301, 302 and 303 go on as GET without a
// body (HEAD stays HEAD); 307 and 308 repeat the method and the body.
void redirect(const CurlApi& api, Request& req, long status, std::string url) {
  if (status != 307 && status != 308) {
    if (req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
    }
    req.has_body = false;
    req.body.clear();
  }
  Expected<std::string> from = originOf(api, req.url);
  Expected<std::string> to = originOf(api, url);
  if (!from.ok() || !to.ok() || *from != *to) {
    std::erase_if(req.headers, [](const auto& header) {
      return std::find(kCrossOriginHeaders.begin(), kCrossOriginHeaders.end(),
                       header.first) == kCrossOriginHeaders.end();
    });
  }
  req.url = std::move(url);
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string key(name);
  if (!isToken(key)) {
    return key;
  }
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return key;
}

HTTPClient::HTTPClient(std::chrono::milliseconds timeout, size_t max_body,
                       std::string library, AddressRule rule)
    : timeout_(timeout),
      max_body_(max_body),
      library_(std::move(library)),
      rule_(rule) {}

HTTPClient::~HTTPClient() {
  if (api_) {
    for (void* h : idle_) {
      api_->easy_cleanup(h);
    }
  }
}

Expected<Response> HTTPClient::Do(Request req) {
  Expected<void> valid = checkRequest(req);
  if (valid.ok()) {
    valid = checkScheme(req);
  }
  if (!valid.ok()) {
    return valid.error();
  }
  Expected<const CurlApi*> api = load();
  if (!api.ok()) {
    return Error(kRequestFailed + api.error().message());
  }
  Expected<std::string> origin = originOf(**api, req.url);
  if (!origin.ok()) {
    return Error(kCreateFailed + ("parse " + base::Quote(req.url) + ": " +
                                  origin.error().message()));
  }
  void* h = acquire(**api);
  if (h == nullptr) {
    return failure(kRequestFailed, req, "cannot create a curl handle");
  }
  Expected<Response> res = follow(**api, h, std::move(req));
  release(**api, h);
  return res;
}

Expected<Response> HTTPClient::follow(const CurlApi& api, void* h,
                                      Request req) {
  Clock::time_point deadline = Clock::now() + timeout_;
  for (int redirects = 0;; ++redirects) {
    Expected<Hop> hop = exchange(api, h, req, deadline, max_body_, rule_);
    if (!hop.ok()) {
      return hop.error();
    }
    Expected<std::string> next = redirectTarget(api, req, *hop);
    if (!next.ok()) {
      return failure(kRequestFailed, req, next.error().message());
    }
    if (next->empty()) {
      return Response{hop->status, std::move(hop->body)};
    }
    if (redirects == kMaxRedirects) {
      return failure(kRequestFailed, req, "stopped after 10 redirects");
    }
    redirect(api, req, hop->status, std::move(*next));
    Expected<void> scheme = checkScheme(req);
    if (!scheme.ok()) {
      return scheme.error();
    }
  }
}

Expected<const CurlApi*> HTTPClient::load() {
  std::call_once(loaded_, [this] {
    Expected<CurlApi> api = openCurl(library_.c_str());
    if (!api.ok()) {
      load_error_ = api.error().message();
      return;
    }
    CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      load_error_ = std::string("initialising ") + library_ + ": " +
                    api->easy_strerror(rc);
      return;
    }
    api_ = std::make_unique<CurlApi>(*api);
  });
  if (!api_) {
    return Error(load_error_);
  }
  return api_.get();
}

void* HTTPClient::acquire(const CurlApi& api) {
  {
    std::lock_guard<std::mutex> lock(idle_mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return api.easy_init();
}

void HTTPClient::release(const CurlApi& api, void* h) {
  {
    std::lock_guard<std::mutex> lock(idle_mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
  }
  api.easy_cleanup(h);
}

}  // namespace fq::action
