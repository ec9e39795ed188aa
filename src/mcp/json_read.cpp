// Reading the tool server's JSON records: checking, member walking, decoding.
#include "mcp/json_read.h"

#include <cmath>
#include <cstdlib>

#include "base/base.h"
#include "base/json_value.h"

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

// The length of the escape at s[i] inside a string, and whether it is a
// surrogate escape without its partner.
size_t escapeLength(std::string_view s, size_t i, bool& unpaired) {
  int unit = escapeUnit(s, i);
  unpaired = false;
  if (unit >= 0xD800 && unit <= 0xDFFF) {
    int next = escapeUnit(s, i + 6);
    if (unit < 0xDC00 && next >= 0xDC00 && next <= 0xDFFF) {
      return 12;
    }
    unpaired = true;
    return 6;
  }
  return std::min<size_t>(2, s.size() - i);
}

// Builds the repaired text only from the first change on, so a text with
// nothing to repair is never copied.
class Repair {
 public:
  explicit Repair(std::string_view s) : s_(s) {}

  // Replaces s[at, at + n) with the text with.
  void replace(size_t at, size_t n, std::string_view with) {
    if (!out_) {
      out_.emplace();
      out_->reserve(s_.size() + s_.size() / 2);
    }
    out_->append(s_.substr(done_, at - done_)).append(with);
    done_ = at + n;
  }

  std::optional<std::string> finish() {
    if (out_) {
      out_->append(s_.substr(done_));
    }
    return std::move(out_);
  }

 private:
  std::string_view s_;
  size_t done_ = 0;
  std::optional<std::string> out_;
};

// The text with invalid UTF-8 and unpaired surrogate escapes replaced;
// nullopt when it holds neither.
std::optional<std::string> repaired(std::string_view s) {
  Repair r(s);
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      size_t n = base::Utf8Length(s, i);
      if (n == 0) {
        r.replace(i, 1, kReplacement);
      }
      i += n == 0 ? 1 : n;
    } else if (in_string && c == '\\') {
      bool unpaired = false;
      size_t n = escapeLength(s, i, unpaired);
      if (unpaired) {
        r.replace(i, n, "\\ufffd");
      }
      i += n;
    } else {
      in_string = c == '"' ? !in_string : in_string;
      ++i;
    }
  }
  return r.finish();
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

// Validates strict JSON in one pass. Containers are tracked on a stack of
// their opening brackets rather than by recursion, and no token is copied:
// a string of any length costs nothing beyond the text itself.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool run() {
    if (!value()) {
      return false;
    }
    for (;;) {
      i_ = skipBlanks(s_, i_);
      if (open_.empty()) {
        return i_ == s_.size();
      }
      if (!afterValue()) {
        return false;
      }
    }
  }

 private:
  // After a member or an element: a comma and the next one, or the close.
  bool afterValue() {
    char close = open_.back() == '{' ? '}' : ']';
    if (at(close)) {
      open_.pop_back();
      ++i_;
      return true;
    }
    if (!at(',')) {
      return false;
    }
    ++i_;
    return (open_.back() == '[' || key()) && value();
  }

  // A member's key and its colon.
  bool key() {
    i_ = skipBlanks(s_, i_);
    if (!at('"') || !string()) {
      return false;
    }
    i_ = skipBlanks(s_, i_);
    if (!at(':')) {
      return false;
    }
    ++i_;
    return true;
  }

  // One value. Opening brackets are followed here, one after another, down
  // to the first scalar or empty container; afterValue does the rest, so
  // nesting never deepens the call stack.
  bool value() {
    for (;;) {
      i_ = skipBlanks(s_, i_);
      if (i_ >= s_.size()) {
        return false;
      }
      char c = s_[i_];
      if (c != '{' && c != '[') {
        return scalar(c);
      }
      if (open_.size() == kMaxDepth) {
        return false;
      }
      open_.push_back(c);
      i_ = skipBlanks(s_, i_ + 1);
      if (at(c == '{' ? '}' : ']')) {
        open_.pop_back();
        ++i_;
        return true;
      }
      if (c == '{' && !key()) {
        return false;
      }
    }
  }

  bool scalar(char c) {
    switch (c) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) {
      return false;
    }
    i_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? of any length.
  bool number() {
    if (at('-')) {
      ++i_;
    }
    if (at('0')) {
      ++i_;
    } else if (digits() == 0) {
      return false;
    }
    if (at('.') && (++i_, digits() == 0)) {
      return false;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) {
        ++i_;
      }
      return digits() > 0;
    }
    return true;
  }

  size_t digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      ++i_;
    }
    return i_ - start;
  }

  // A string from its opening quote: no control characters, known escapes,
  // surrogate escapes in pairs, well-formed UTF-8.
  bool string() {
    for (++i_; i_ < s_.size();) {
      unsigned char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      size_t n = c < 0x20    ? 0
                 : c == '\\' ? escape()
                 : c < 0x80  ? 1
                             : base::Utf8Length(s_, i_);
      if (n == 0) {
        return false;
      }
      i_ += n;
    }
    return false;
  }

  // The length of the escape at i_; 0 when it is not a valid one.
  size_t escape() {
    if (i_ + 1 >= s_.size()) {
      return 0;
    }
    if (std::string_view("\"\\/bfnrt").find(s_[i_ + 1]) !=
        std::string_view::npos) {
      return 2;
    }
    int unit = escapeUnit(s_, i_);
    if (unit < 0xD800 || unit > 0xDFFF) {
      return unit < 0 ? 0 : 6;
    }
    int low = escapeUnit(s_, i_ + 6);
    return unit < 0xDC00 && low >= 0xDC00 && low <= 0xDFFF ? 12 : 0;
  }

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<char> open_;
};

// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the escape at inner[i] onto out and returns its length; the text
// is checked and repaired, so the escape is valid and surrogates are paired.
size_t decodeEscape(std::string_view inner, size_t i, std::string& out) {
  char c = inner[i + 1];
  if (c != 'u') {
    constexpr std::string_view kFrom = "bfnrt", kTo = "\b\f\n\r\t";
    size_t k = kFrom.find(c);
    out += k == std::string_view::npos ? c : kTo[k];
    return 2;
  }
  char32_t unit = escapeUnit(inner, i);
  if (unit >= 0xD800 && unit < 0xDC00) {
    char32_t low = escapeUnit(inner, i + 6);
    appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    return 12;
  }
  appendUtf8(out, unit);
  return 6;
}

// The decoded text of a checked string's inside, built in one buffer of the
// inside's size: no token buffer beside it.
std::string decodeString(std::string_view inner) {
  std::string out;
  out.reserve(inner.size());
  size_t i = 0;
  while (i < inner.size()) {
    size_t slash = inner.find('\\', i);
    out.append(inner.substr(i, slash - i));
    if (slash == std::string_view::npos) {
      break;
    }
    i = slash + decodeEscape(inner, slash, out);
  }
  return out;
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

}  // namespace

std::optional<CheckedJson> checkJson(std::string_view text) {
  // A lenient reader would skip a byte order mark, which is no JSON.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::nullopt;
  }
  std::optional<std::string> fixed = repaired(text);
  if (!isJsonValue(fixed ? *fixed : text)) {
    return std::nullopt;
  }
  return fixed ? CheckedJson(std::move(*fixed)) : CheckedJson(text);
}

bool isJsonValue(std::string_view text) {
  return Scanner(text).run();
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

std::vector<std::string_view> arrayItems(std::string_view array) {
  std::vector<std::string_view> items;
  size_t pos = skipBlanks(array, skipBlanks(array, 0) + 1);  // past the "["
  if (pos >= array.size() || array[pos] == ']') {
    return items;
  }
  for (;;) {
    pos = skipBlanks(array, pos);
    size_t length = firstValueLength(array.substr(pos));
    items.push_back(array.substr(pos, length));
    pos = skipBlanks(array, pos + length);
    if (pos >= array.size() || array[pos] != ',') {
      return items;
    }
    ++pos;
  }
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
  return decodeString(inner);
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
  if (kindOf(json) == JsonKind::kString) {
    return nlohmann::json(textOrEmpty(json));
  }
  // Whole numbers are parsed as integers, whose zero has no sign.
  std::optional<std::string> signed_zeros = base::SignedZerosAsFractions(json);
  nlohmann::json value = nlohmann::json::parse(
      signed_zeros ? std::string_view(*signed_zeros) : json, nullptr, false);
  if (value.is_discarded()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace fq::mcp
