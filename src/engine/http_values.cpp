// Values in HTTP requests of runs with hostile values: what a caller's value
// may add to a URL after its host and inside a JSON string of a body, and
// where a request whose host a value decides may connect.
#include <algorithm>
#include <string_view>

#include "base/action_names.h"
#include "base/base.h"
#include "engine/steps.h"

namespace fq::engine {

namespace {

constexpr std::string_view kAfterHostBytes = "/?#%";

constexpr char kAfterHostRule[] =
    " after the host of the URL, where a value may not add \"/\", \"?\", "
    "\"#\", \"%\" or a \"..\" segment";

constexpr char kJSONStringRule[] =
    " inside a JSON string of the body, where a value may not hold a "
    "quotation mark, a backslash or a control character";

// Where the host of a written URL ends: past "scheme://" and the authority,
// judged on the text outside references. A reference before it decides the
// host; without a literal "scheme://" the first one does.
size_t hostEnd(std::string_view url, const std::vector<tmpl::Ref>& refs) {
  std::string literal(url);
  for (const tmpl::Ref& ref : refs) {
    std::fill(literal.begin() + ref.begin, literal.begin() + ref.end, '\x01');
  }
  size_t stop = literal.find_first_of("/?#");
  if (stop != std::string::npos && stop > 0 && literal[stop - 1] == ':' &&
      literal.compare(stop, 2, "//") == 0) {
    stop = literal.find_first_of("/?#", stop + 2);
  }
  return stop == std::string::npos ? url.size() : stop;
}

// Whether the value at [begin, end) of the URL is a whole path segment ".."
// or part of one; the query and fragment have no segments.
bool makesDotDot(const std::string& url, size_t begin, size_t end) {
  const size_t slash = url.rfind('/', begin == 0 ? 0 : begin - 1);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (url.find_first_of("?#", start) < begin) {
    return false;
  }
  const size_t stop = std::min(url.find_first_of("/?#", end), url.size());
  return begin != end && url.compare(start, stop - start, "..") == 0;
}

// The refusal of the first value after the host that adds a byte of
// kAfterHostBytes or makes a ".." segment; empty when there is none.
std::string urlRefusal(const std::string& written,
                       const std::vector<tmpl::Ref>& refs,
                       const tmpl::Substituted& sub, const RunContext& ctx,
                       Mode mode) {
  const size_t host_end = hostEnd(written, refs);
  for (size_t k = 0; k < refs.size(); ++k) {
    const tmpl::Ref& ref = refs[k];
    const std::string* value = tmpl::ValueOf(ref, ctx.tmpl_ctx);
    if (ref.begin < host_end || value == nullptr || !checked(ref, mode)) {
      continue;
    }
    const size_t bad = value->find_first_of(kAfterHostBytes);
    if (bad != std::string::npos) {
      return subjectOf(ref) + " holds " +
             base::Quote(std::string(1, (*value)[bad])) + kAfterHostRule;
    }
    if (makesDotDot(sub.text, sub.spans[k].first, sub.spans[k].second)) {
      return subjectOf(ref) + " makes a \"..\" segment" + kAfterHostRule;
    }
  }
  return "";
}

// For each reference of a body that is a JSON text, whether it stands
// inside a string there.
std::vector<bool> insideJSONStrings(std::string_view body,
                                    const std::vector<tmpl::Ref>& refs) {
  std::vector<bool> inside(refs.size(), false);
  const size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos ||
      (body[first] != '{' && body[first] != '[')) {
    return inside;
  }
  bool in_string = false;
  size_t k = 0;
  for (size_t i = first; i < body.size(); ++i) {
    if (k < refs.size() && i == refs[k].begin) {
      inside[k++] = in_string;
      i = refs[k - 1].end - 1;
    } else if (in_string && body[i] == '\\' &&
               (k == refs.size() || refs[k].begin != i + 1)) {
      ++i;  // the escaped byte cannot end the string
    } else if (body[i] == '"') {
      in_string = !in_string;
    }
  }
  return inside;
}

bool breaksJSONString(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

std::string bodyRefusal(const std::string& written,
                        const std::vector<tmpl::Ref>& refs,
                        const RunContext& ctx, Mode mode) {
  const std::vector<bool> inside = insideJSONStrings(written, refs);
  for (size_t k = 0; k < refs.size(); ++k) {
    const std::string* value = tmpl::ValueOf(refs[k], ctx.tmpl_ctx);
    if (!inside[k] || value == nullptr || !checked(refs[k], mode)) {
      continue;
    }
    auto bad = std::find_if(value->begin(), value->end(), breaksJSONString);
    if (bad != value->end()) {
      return subjectOf(refs[k]) + " holds " +
             base::Quote(std::string(1, *bad)) + kJSONStringRule;
    }
  }
  return "";
}

// The written URL and body of the request a step sends: its http block, or
// the "with" of an "http" action step; null members where there are none.
struct WrittenRequest {
  const std::string* url = nullptr;
  const std::string* body = nullptr;
};

const std::string* paramOf(const plan::Step& s, const std::string& name) {
  auto it = s.params.find(name);
  return it == s.params.end() ? nullptr : &it->second;
}

WrittenRequest writtenRequest(const plan::Step& s) {
  if (!s.run.empty()) {
    return {};
  }
  if (s.http) {
    return {&s.http->url, &s.http->body};
  }
  if (s.action != base::kHTTP) {
    return {};
  }
  return {paramOf(s, "url"), paramOf(s, "body")};
}

// The refusal of the first caller's input in one step's request, or empty.
std::string stepInputRefusal(const plan::Step& s, const RunContext& ctx) {
  const WrittenRequest w = writtenRequest(s);
  std::string why;
  if (w.url != nullptr) {
    const std::vector<tmpl::Ref> refs = tmpl::FindRefs(*w.url);
    why = urlRefusal(*w.url, refs, tmpl::Substitute(*w.url, refs, ctx.tmpl_ctx),
                     ctx, Mode::kExplain);
  }
  if (why.empty() && w.body != nullptr) {
    why = bodyRefusal(*w.body, tmpl::FindRefs(*w.body), ctx, Mode::kExplain);
  }
  return why.empty() ? "" : why + " (step " + base::Quote(s.id) + ")";
}

}  // namespace

Expected<void> checkCallerHTTPInputs(const plan::Plan& p,
                                     const RunContext& ctx) {
  if (!ctx.hostile_values) {
    return {};
  }
  for (const plan::Step& s : p.steps) {
    std::string why = stepInputRefusal(s, ctx);
    if (!why.empty()) {
      errors::RunError e;
      e.type = errors::kValidationError;
      e.message = std::move(why);
      return Error(std::move(e));
    }
  }
  return {};
}

Expected<void> checkURLValues(const std::string& written, const RunContext& ctx,
                              Mode mode, const std::string& url) {
  if (!ctx.hostile_values) {
    return {};
  }
  const std::vector<tmpl::Ref> refs = tmpl::FindRefs(written);
  const tmpl::Substituted sub = tmpl::Substitute(written, refs, ctx.tmpl_ctx);
  std::string why = urlRefusal(written, refs, sub, ctx, mode);
  if (!why.empty()) {
    return Error(std::move(why));
  }
  return sameAsWritten(url, sub);
}

Expected<void> checkBodyValues(const std::string& written,
                               const RunContext& ctx, Mode mode,
                               const std::string& body) {
  if (!ctx.hostile_values) {
    return {};
  }
  const std::vector<tmpl::Ref> refs = tmpl::FindRefs(written);
  std::string why = bodyRefusal(written, refs, ctx, mode);
  if (!why.empty()) {
    return Error(std::move(why));
  }
  return sameAsWritten(body, tmpl::Substitute(written, refs, ctx.tmpl_ctx));
}

Expected<void> checkHTTPParam(const plan::Step& s, const std::string& name,
                              const RunContext& ctx, Mode mode,
                              const std::string& value) {
  if (s.action != base::kHTTP) {
    return {};
  }
  if (name == "url") {
    return checkURLValues(s.params.at(name), ctx, mode, value);
  }
  if (name == "body") {
    return checkBodyValues(s.params.at(name), ctx, mode, value);
  }
  return {};
}

action::Reach httpReach(const plan::Step& s, const RunContext& ctx) {
  const WrittenRequest w = writtenRequest(s);
  if (!ctx.hostile_values || ctx.allow_private_hosts || w.url == nullptr) {
    return action::Reach::kAny;
  }
  const std::vector<tmpl::Ref> refs = tmpl::FindRefs(*w.url);
  const bool decided =
      !refs.empty() && refs.front().begin < hostEnd(*w.url, refs);
  return decided ? action::Reach::kPublic : action::Reach::kAny;
}

}  // namespace fq::engine
