// Reading the tool server's JSON records: checking, member walking, decoding.
#include "mcp/json_read.h"

#include <cmath>
#include <cstdlib>

#include "base/base.h"

namespace fq::mcp {
namespace {

// Deeper nesting is refused, so that no later walk over a value can exhaust
// the stack.
constexpr int kMaxDepth = 10000;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && isBlank(s[i])) {
    ++i;
  }
  return i;
}

// The code unit of a \uXXXX escape at s[i], or -1 when there is none.
int escapeUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') {
    return -1;
  }
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

// Copies the escape at s[i] inside a string to out and returns its length.
// A surrogate escape without its partner becomes \ufffd.
size_t appendEscape(std::string_view s, size_t i, std::string& out) {
  int unit = escapeUnit(s, i);
  if (unit >= 0xD800 && unit <= 0xDFFF) {
    int next = escapeUnit(s, i + 6);
    if (unit < 0xDC00 && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(s.substr(i, 12));
      return 12;
    }
    out += "\\ufffd";
    return 6;
  }
  size_t n = std::min<size_t>(2, s.size() - i);
  out.append(s.substr(i, n));
  return n;
}

// Most requests are ASCII without escapes: nothing to repair.
bool isPlain(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\\') {
      return false;
    }
  }
  return true;
}

// The text with invalid UTF-8 and unpaired surrogate escapes replaced.
std::string repair(std::string_view s) {
  if (isPlain(s)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      size_t n = base::Utf8Length(s, i);
      out.append(n == 0 ? kReplacement : s.substr(i, n));
      i += n == 0 ? 1 : n;
      continue;
    }
    if (in_string && c == '\\') {
      i += appendEscape(s, i, out);
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
    }
    out += c;
    ++i;
  }
  return out;
}

// Whether the text nests at most kMaxDepth levels.
bool withinDepth(std::string_view s) {
  bool in_string = false;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string && c == '\\') {
      ++i;
    } else if (c == '"') {
      in_string = !in_string;
    } else if (!in_string && (c == '{' || c == '[') && ++depth > kMaxDepth) {
      return false;
    } else if (!in_string && (c == '}' || c == ']')) {
      --depth;
    }
  }
  return true;
}

// The index just past the string starting at s[i].
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The index just past the object or array starting at s[i].
size_t skipContainer(std::string_view s, size_t i) {
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i = skipString(s, i);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return s.size();
}

size_t skipNumber(std::string_view s, size_t i) {
  while (i < s.size() &&
         ((s[i] >= '0' && s[i] <= '9') || s[i] == '-' || s[i] == '+' ||
          s[i] == '.' || s[i] == 'e' || s[i] == 'E')) {
    ++i;
  }
  return i;
}

// The index just past the value starting at s[i]. Never reads past the end,
// whatever the text holds.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) {
    return s.size();
  }
  switch (s[i]) {
    case '"':
      return skipString(s, i);
    case '{':
    case '[':
      return skipContainer(s, i);
    case 'n':
    case 't':
      return std::min(s.size(), i + 4);
    case 'f':
      return std::min(s.size(), i + 5);
    default:
      return skipNumber(s, i);
  }
}

bool isNumberStart(char c) {
  return (c >= '0' && c <= '9') || c == '-';
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumber(std::string_view s) {
  size_t i = s.starts_with('-') ? 1 : 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
    }
    return i - start;
  };
  size_t whole = digits();
  if (whole == 0 || (whole > 1 && s[i - whole] == '0')) {
    return false;
  }
  if (i < s.size() && s[i] == '.' && (++i, digits() == 0)) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    if (digits() == 0) {
      return false;
    }
  }
  return i == s.size();
}

// The text with every well-formed number outside strings replaced by 0. The
// parser refuses numbers past the double range, yet such a number is sound
// JSON as long as nothing has to turn it into a double.
std::string withSmallNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '"') {
      size_t end = skipString(s, i);
      out.append(s.substr(i, end - i));
      i = end;
    } else if (isNumberStart(s[i])) {
      size_t end = skipNumber(s, i);
      std::string_view number = s.substr(i, end - i);
      out.append(isNumber(number) ? "0" : number);
      i = end;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Whether the text is one JSON value. The parser takes a NUL byte for the end
// of its input, so one is refused here: nothing may follow the value.
bool isOneValue(const std::string& s) {
  if (s.find('\0') != std::string::npos) {
    return false;
  }
  return nlohmann::json::accept(s) ||
         nlohmann::json::accept(withSmallNumbers(s));
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

}  // namespace

std::optional<std::string> checkJson(std::string_view text) {
  // The parser would skip a byte order mark, which is no JSON.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::nullopt;
  }
  std::string clean = repair(text);
  if (!withinDepth(clean) || !isOneValue(clean)) {
    return std::nullopt;
  }
  return clean;
}

size_t firstValueLength(std::string_view text) {
  return skipValue(text, skipBlanks(text, 0));
}

JsonKind kindOf(std::string_view json) {
  size_t i = skipBlanks(json, 0);
  switch (i < json.size() ? json[i] : '\0') {
    case 'n':
      return JsonKind::kNull;
    case 't':
    case 'f':
      return JsonKind::kBool;
    case '"':
      return JsonKind::kString;
    case '[':
      return JsonKind::kArray;
    case '{':
      return JsonKind::kObject;
    default:
      return JsonKind::kNumber;
  }
}

std::vector<JsonMember> objectMembers(std::string_view object) {
  std::vector<JsonMember> members;
  size_t i = skipBlanks(object, skipBlanks(object, 0) + 1);
  while (i < object.size() && object[i] == '"') {
    size_t key_end = skipString(object, i);
    size_t value = skipBlanks(object, skipBlanks(object, key_end) + 1);
    size_t value_end = skipValue(object, value);
    members.push_back({textOrEmpty(object.substr(i, key_end - i)),
                       object.substr(value, value_end - value)});
    i = skipBlanks(object, value_end);
    if (i >= object.size() || object[i] != ',') {
      break;
    }
    i = skipBlanks(object, i + 1);
  }
  return members;
}

bool keyMatches(std::string_view key, std::string_view field) {
  if (key == field) {
    return true;
  }
  // Case folding also maps the long s (U+017F) onto s; no other letter
  // outside ASCII folds onto a letter of a field name.
  size_t i = 0;
  for (char f : field) {
    if (f == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (i < key.size() && asciiLower(key[i]) == f) {
      ++i;
    } else {
      return false;
    }
  }
  return i == key.size();
}

std::string textOrEmpty(std::string_view json) {
  if (kindOf(json) != JsonKind::kString) {
    return "";
  }
  size_t start = skipBlanks(json, 0);
  size_t end = skipString(json, start);
  std::string_view inner = json.substr(start + 1, end - start - 2);
  if (inner.find('\\') == std::string_view::npos) {
    return std::string(inner);
  }
  nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
  return value.is_string() ? value.get<std::string>() : "";
}

bool readText(std::string_view json, std::string& out) {
  switch (kindOf(json)) {
    case JsonKind::kString:
      out = textOrEmpty(json);
      return true;
    case JsonKind::kNull:
      return true;
    default:
      return false;
  }
}

void mergeTextMap(std::string_view object,
                  std::map<std::string, std::string>& out) {
  for (const JsonMember& m : objectMembers(object)) {
    out.insert_or_assign(m.key, textOrEmpty(m.value));
  }
}

std::optional<nlohmann::json> genericValue(std::string_view json) {
  if (kindOf(json) == JsonKind::kNumber) {
    // Small whole numbers, the usual ids, convert exactly without strtod.
    std::string_view t = json.substr(skipBlanks(json, 0));
    bool negative = t.starts_with('-');
    std::string_view digits = t.substr(negative ? 1 : 0);
    if (!digits.empty() && digits.size() <= 15 &&
        digits.find_first_not_of("0123456789") == std::string_view::npos) {
      double v = 0;
      for (char c : digits) {
        v = v * 10 + (c - '0');
      }
      return negative ? -v : v;
    }
    std::string text(json);
    double v = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(v)) {
      return std::nullopt;
    }
    return v;
  }
  nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
  if (value.is_discarded()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace fq::mcp
