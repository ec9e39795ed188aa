// The "http" action: one request from text parameters, the body and status
// code as outputs.
#include <chrono>
#include <string>

#include "action/actions.h"

namespace fq::action {
namespace {

constexpr char kHeaderPrefix[] = "header_";
constexpr std::chrono::seconds kTimeout{60};

std::string methodOf(const StringMap& params) {
  const std::string& method = param(params, "method");
  return method.empty() ? "GET" : method;
}

HTTPClient::Request buildRequest(const StringMap& params, Reach reach) {
  HTTPClient::Request req;
  req.public_only = reach == Reach::kPublic;
  req.method = methodOf(params);
  req.url = param(params, "url");
  req.body = param(params, "body");
  req.has_body = !req.body.empty();
  for (const auto& [name, value] : params) {
    if (name.starts_with(kHeaderPrefix)) {
      req.headers[canonicalHeaderKey(
          std::string_view(name).substr(sizeof kHeaderPrefix - 1))] = value;
    }
  }
  auto type = req.headers.find("Content-Type");
  if (req.has_body && (type == req.headers.end() || type->second.empty())) {
    req.headers["Content-Type"] = "application/json";
  }
  return req;
}

// The URL and the method reach the client as C strings, so a request from
// texts holding a NUL cannot be built; header names and values the client
// checks itself.
Expected<void> wholeTexts(const StringMap& params) {
  constexpr char kCannotCreate[] = "http: failed to create request";
  Expected<void> url = noNul(kCannotCreate, "url", param(params, "url"));
  return url.ok() ? noNul(kCannotCreate, "method", param(params, "method"))
                  : url;
}

}  // namespace

std::unique_ptr<HTTPAction> NewHTTPAction() {
  return std::make_unique<HTTPAction>(
      std::make_unique<HTTPClient>(kTimeout, kMaxBodyBytes));
}

std::string HTTPAction::DryRun(const StringMap& params) const {
  return "Would send " + methodOf(params) + " request to " +
         param(params, "url");
}

Expected<StringMap> HTTPAction::Execute(const StringMap& params) const {
  return Send(params, Reach::kAny);
}

Expected<StringMap> HTTPAction::Send(const StringMap& params,
                                     Reach reach) const {
  if (param(params, "url").empty()) {
    return Error("http: url is required");
  }
  Expected<void> whole = wholeTexts(params);
  if (!whole.ok()) {
    return whole.error();
  }
  Expected<HTTPClient::Response> res = client_->Do(buildRequest(params, reach));
  if (!res.ok()) {
    return res.error();
  }
  if (res->status > 399) {
    return Error("http: " + std::to_string(res->status) + " " + res->body);
  }
  return StringMap{{"status_code", std::to_string(res->status)},
                   {"stdout", std::move(res->body)}};
}

}  // namespace fq::action
