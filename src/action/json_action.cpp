// The "json.get" and "json.set" actions: one value of a JSON file, addressed
// by a dotted key path.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "action/actions.h"
#include "base/base.h"
#include "base/json.h"
#include "base/json_value.h"

namespace fq::action {
namespace {

using nlohmann::json;

// "a..b" gives a, "" and b: empty keys are kept.
std::vector<std::string> splitKeys(std::string_view path) {
  std::vector<std::string> keys;
  size_t start = 0;
  for (size_t dot = path.find('.'); dot != std::string_view::npos;
       dot = path.find('.', start)) {
    keys.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
  keys.emplace_back(path.substr(start));
  return keys;
}

// Deeper documents are refused: reading and writing them recurses.
constexpr int kMaxDepth = 10000;

struct TooDeep {};

// The one JSON value of the text, nested at most kMaxDepth deep.
Expected<json> parseDocument(std::string_view text) {
  try {
    return json::parse(text, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxDepth) {
        throw TooDeep();
      }
      return true;
    });
  } catch (const TooDeep&) {
    return Error("exceeded max depth of " + std::to_string(kMaxDepth));
  } catch (const json::exception& e) {
    // what() opens with the library's "[json.exception.<kind>.<id>] " tag.
    std::string_view why = e.what();
    size_t tag_end = why.find("] ");
    return Error(std::string(
        tag_end == std::string_view::npos ? why : why.substr(tag_end + 2)));
  }
}

// The parser takes a NUL byte for the end of the text, so a document it read
// whole may still be followed by one, and by anything after it.
Expected<void> noNulAfter(std::string_view text) {
  size_t nul = text.find('\0');
  if (nul == std::string_view::npos) {
    return {};
  }
  size_t line_start = text.rfind('\n', nul) + 1;  // 0 on the first line
  return Error(
      "parse error at line " +
      std::to_string(1 + std::count(text.begin(), text.begin() + nul, '\n')) +
      ", column " + std::to_string(nul - line_start + 1) +
      ": unexpected NUL byte; expected end of input");
}

// The text's one JSON value, with the sign of every zero. Whole numbers are
// parsed as integers, whose zero has none: a text that writes -0 is parsed
// again with -0.0 in its place, after the text as written was found sound.
Expected<json> readDocument(const std::string& text) {
  Expected<json> doc = parseDocument(text);
  if (!doc.ok()) {
    return doc;
  }
  Expected<void> whole = noNulAfter(text);
  if (!whole.ok()) {
    return whole.error();
  }
  std::optional<std::string> signed_zeros = base::SignedZerosAsFractions(text);
  return signed_zeros ? parseDocument(*signed_zeros) : doc;
}

// The document's top-level object; a document that is just null holds no
// members. The later of two equal keys wins, as the parser stores them.
Expected<json> decodeObject(const std::string& text) {
  Expected<json> doc = readDocument(text);
  if (!doc.ok()) {
    return doc.error();
  }
  if (doc->is_null()) {
    return json::object();
  }
  if (!doc->is_object()) {
    return Error(std::string("cannot decode a JSON ") + doc->type_name() +
                 " into an object");
  }
  return doc;
}

// The digits d1d2d3... with the point placed for a decimal exponent from -4
// to 5: 0.000d1d2, d1d2.d3, d1d200.
std::string plainNotation(std::string_view digits, int exp) {
  if (exp < 0) {
    return "0." + std::string(static_cast<size_t>(-exp - 1), '0') +
           std::string(digits);
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    return std::string(digits) + std::string(int_len - digits.size(), '0');
  }
  return std::string(digits.substr(0, int_len)) + "." +
         std::string(digits.substr(int_len));
}

// Shortest round-trip digits; plain for decimal exponents -4 to 5, else
// d.ddde+XX with at least two exponent digits.
std::string formatNumber(double d) {
  if (d == 0) {
    return std::signbit(d) ? "-0" : "0";
  }
  base::Decimal dec = base::ShortestDecimal(d);
  std::string sign = d < 0 ? "-" : "";
  if (dec.exponent >= -4 && dec.exponent <= 5) {
    return sign + plainNotation(dec.digits, dec.exponent);
  }
  std::string out = sign + dec.digits.substr(0, 1);
  if (dec.digits.size() > 1) {
    out += "." + dec.digits.substr(1);
  }
  char exp[16];
  snprintf(exp, sizeof exp, "e%c%02d", dec.exponent < 0 ? '-' : '+',
           std::abs(dec.exponent));
  return out + exp;
}

void appendValue(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      out += formatNumber(v.get<double>());
      return;
    case json::value_t::array: {
      out += '[';
      const char* sep = "";
      for (const json& item : v) {
        out += sep;
        appendValue(out, item);
        sep = " ";
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      // Members come in ascending byte order of their keys.
      out += "map[";
      const char* sep = "";
      for (auto it = v.begin(); it != v.end(); ++it) {
        out += sep;
        out += it.key();
        out += ':';
        appendValue(out, it.value());
        sep = " ";
      }
      out += ']';
      return;
    }
    default:
      out += "<nil>";
  }
}

std::string keyError(const std::string& key, const char* what) {
  return "key " + base::Quote(key) + what;
}

// The file's object; a file that does not exist yet counts as empty.
Expected<json> readForUpdate(const std::string& file) {
  Expected<std::string> text = base::ReadFile(file);
  if (text.ok()) {
    return decodeObject(*text);
  }
  struct stat st;
  if (stat(file.c_str(), &st) != 0 && errno == ENOENT) {
    return json::object();
  }
  return text.error();
}

Expected<void> requireFileAndPath(const char* name, const StringMap& params) {
  if (param(params, "file").empty()) {
    return Error(std::string(name) + ": missing required param 'file'");
  }
  if (param(params, "path").empty()) {
    return Error(std::string(name) + ": missing required param 'path'");
  }
  return noNul(name, "file", param(params, "file"));
}

}  // namespace

Expected<const json*> getPath(const json& top,
                              const std::vector<std::string>& keys) {
  const json* cur = &top;
  for (const std::string& key : keys) {
    if (!cur->is_object()) {
      return Error(keyError(key, ": not an object"));
    }
    auto it = cur->find(key);
    if (it == cur->end()) {
      return Error(keyError(key, " not found"));
    }
    cur = &*it;
  }
  return cur;
}

Expected<void> setPath(json& top, const std::vector<std::string>& keys,
                       const std::string& value) {
  json* cur = &top;
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    auto it = cur->find(keys[i]);
    if (it == cur->end()) {
      cur = &((*cur)[keys[i]] = json::object());
    } else if (it->is_object()) {
      cur = &*it;
    } else {
      return Error(keyError(keys[i + 1], ": not an object"));
    }
  }
  (*cur)[keys.back()] = value;
  return {};
}

std::string formatValue(const json& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

std::string JSONGet::DryRun(const StringMap& params) const {
  return "Would read " + param(params, "path") + " from " +
         param(params, "file");
}

Expected<StringMap> JSONGet::Execute(const StringMap& params) const {
  Expected<void> valid = requireFileAndPath("json.get", params);
  if (!valid.ok()) {
    return valid.error();
  }
  Expected<std::string> text = base::ReadFile(param(params, "file"));
  if (!text.ok()) {
    return text.error().Wrap("json.get");
  }
  Expected<json> doc = decodeObject(*text);
  if (!doc.ok()) {
    return doc.error().Wrap("json.get");
  }
  Expected<const json*> found = getPath(*doc, splitKeys(param(params, "path")));
  if (!found.ok()) {
    return found.error().Wrap("json.get");
  }
  return StringMap{{"value", formatValue(**found)}};
}

std::string JSONSet::DryRun(const StringMap& params) const {
  return "Would set " + param(params, "path") + " = " +
         base::Quote(param(params, "value")) + " in " + param(params, "file");
}

Expected<StringMap> JSONSet::Execute(const StringMap& params) const {
  Expected<void> valid = requireFileAndPath("json.set", params);
  if (!valid.ok()) {
    return valid.error();
  }
  const std::string& file = param(params, "file");
  Expected<json> doc = readForUpdate(file);
  if (!doc.ok()) {
    return doc.error().Wrap("json.set");
  }
  Expected<void> set =
      setPath(*doc, splitKeys(param(params, "path")), param(params, "value"));
  if (!set.ok()) {
    return set.error().Wrap("json.set");
  }
  base::JsonWriter w(/*indent=*/true);
  base::WriteJsonValue(w, *doc);
  Expected<void> written = base::ReplaceFile(file, w.str());
  if (!written.ok()) {
    return written.error().Wrap("json.set");
  }
  return StringMap{{"file", file}};
}

}  // namespace fq::action
