// What a plain scalar's text denotes (null, bool, int, float, timestamp or
// text), and the short tag of a node.
#include "yaml/resolve.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "yaml/yaml.h"

namespace fq::yaml {

namespace {

bool isOneOf(std::string_view s,
             std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) {
      return true;
    }
  }
  return false;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int digitValue(char c) {
  if (isDigit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'Z') {
    return c - 'A' + 10;
  }
  return 99;
}

// Integer literals with an optional sign and a 0x, 0o, 0b or leading-0 octal
// prefix, in the range of a signed 64-bit integer, or of an unsigned one when
// unsigned.
bool isIntLiteral(std::string_view s) {
  bool negative = false;
  bool sign = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (sign) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return false;
  }
  int base = 10;
  if (s[0] == '0' && s.size() >= 3 && (s[1] | 0x20) == 'x') {
    base = 16;
    s.remove_prefix(2);
  } else if (s[0] == '0' && s.size() >= 3 && (s[1] | 0x20) == 'o') {
    base = 8;
    s.remove_prefix(2);
  } else if (s[0] == '0' && s.size() >= 3 && (s[1] | 0x20) == 'b') {
    base = 2;
    s.remove_prefix(2);
  } else if (s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  unsigned __int128 value = 0;
  for (char c : s) {
    int d = digitValue(c);
    if (d >= base) {
      return false;
    }
    value = value * base + d;
    if (value > UINT64_MAX) {
      return false;
    }
  }
  const unsigned __int128 limit = !sign      ? UINT64_MAX
                                  : negative ? uint64_t{1} << 63
                                             : INT64_MAX;
  return value <= limit;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, finite as a double.
bool isFloatLiteral(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) {
      ++i;
    }
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) {
      return false;
    }
  } else {
    if (digits() == 0) {
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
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
  // A literal too large for a double stays text.
  return i == s.size() &&
         std::isfinite(std::strtod(std::string(s).c_str(), nullptr));
}

// Reads one or two digits into out when the number lies in [lo, hi].
bool readNumber(std::string_view& s, int lo, int hi, int& out) {
  if (s.empty() || !isDigit(s[0])) {
    return false;
  }
  size_t n = s.size() >= 2 && isDigit(s[1]) ? 2 : 1;
  out = n == 2 ? (s[0] - '0') * 10 + (s[1] - '0') : s[0] - '0';
  s.remove_prefix(n);
  return out >= lo && out <= hi;
}

bool isLeapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// YYYY-M-D with one or two digits for month and day, a real calendar date.
bool readDate(std::string_view& s) {
  if (s.size() < 5 || s[4] != '-') {
    return false;
  }
  int year = 0;
  for (int i = 0; i < 4; ++i) {
    if (!isDigit(s[i])) {
      return false;
    }
    year = year * 10 + (s[i] - '0');
  }
  s.remove_prefix(5);
  int month = 0;
  int day = 0;
  if (!readNumber(s, 1, 12, month) || s.empty() || s[0] != '-') {
    return false;
  }
  s.remove_prefix(1);
  return readNumber(s, 1, 31, day) && day <= daysInMonth(month, year);
}

// H:M:S with one or two digits each, then an optional fraction of a second.
bool readTime(std::string_view& s) {
  int h = 0;
  int m = 0;
  int sec = 0;
  if (!readNumber(s, 0, 23, h) || s.empty() || s[0] != ':') {
    return false;
  }
  s.remove_prefix(1);
  if (!readNumber(s, 0, 59, m) || s.empty() || s[0] != ':') {
    return false;
  }
  s.remove_prefix(1);
  if (!readNumber(s, 0, 59, sec)) {
    return false;
  }
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && isDigit(s[1])) {
    s.remove_prefix(1);
    while (!s.empty() && isDigit(s[0])) {
      s.remove_prefix(1);
    }
  }
  return true;
}

// "Z" or +hh:mm / -hh:mm.
bool isZone(std::string_view s) {
  if (s == "Z") {
    return true;
  }
  return s.size() == 6 && (s[0] == '+' || s[0] == '-') && isDigit(s[1]) &&
         isDigit(s[2]) && s[3] == ':' && isDigit(s[4]) && isDigit(s[5]);
}

// A date, a date and time with "T"/"t" and a zone, or a date and time with
// one blank and no zone.
bool isTimestamp(std::string_view s) {
  if (!readDate(s)) {
    return false;
  }
  if (s.empty()) {
    return true;
  }
  char sep = s[0];
  if (sep != 'T' && sep != 't' && sep != ' ') {
    return false;
  }
  s.remove_prefix(1);
  if (!readTime(s)) {
    return false;
  }
  return sep == ' ' ? s.empty() : isZone(s);
}

std::string withoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool isNullText(std::string_view text) {
  return isOneOf(text, {"", "~", "null", "Null", "NULL"});
}

std::string_view resolvePlain(std::string_view text, bool timestamps) {
  if (isNullText(text)) {
    return kNullTag;
  }
  if (isOneOf(text, {"true", "True", "TRUE", "false", "False", "FALSE"})) {
    return kBoolTag;
  }
  if (isOneOf(text, {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf",
                     "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"})) {
    return kFloatTag;
  }
  char c = text[0];
  if (!isDigit(c) && c != '+' && c != '-' && c != '.') {
    return kStrTag;
  }
  if (timestamps && isDigit(c) && isTimestamp(text)) {
    return kTimestampTag;
  }
  // Underscores may group digits anywhere in a number.
  std::string number = withoutUnderscores(text);
  if (c != '.' && isIntLiteral(number)) {
    return kIntTag;
  }
  return isFloatLiteral(number) ? kFloatTag : kStrTag;
}

std::string_view ShortTag(const Node& n) {
  if (!n.explicit_tag.empty()) {
    return n.explicit_tag;
  }
  switch (n.kind) {
    case Kind::kMapping:
      return kMapTag;
    case Kind::kSequence:
      return kSeqTag;
    case Kind::kAlias:
      return n.alias ? ShortTag(*n.alias) : kStrTag;
    case Kind::kScalar:
      break;
  }
  if (!n.plain) {
    return kStrTag;
  }
  return n.value == "<<" ? kMergeTag : resolvePlain(n.value, true);
}

}  // namespace fq::yaml
