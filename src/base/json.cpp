// The JSON writer and its string and number forms.
#include "base/json.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/base.h"

namespace fq::base {
namespace {

// Bytes written as they are: printable ASCII other than the escaped ones.
constexpr std::array<bool, 128> plainBytes() {
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 128; c++) {
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return plain;
}

constexpr std::array<bool, 128> kPlain = plainBytes();

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string_view escape = base::ShortEscape(c);
  if (!escape.empty()) {
    out += escape;
    return;
  }
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes go out in one append.
    size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80 &&
           kPlain[static_cast<unsigned char>(s[run])]) {
      run++;
    }
    out.append(s, i, run - i);
    i = run;
    if (i == s.size()) {
      break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendEscaped(out, c);
      i++;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      i++;
    } else if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  out += '"';
}

Decimal ShortestDecimal(double d) {
  // Correct rounding to p digits gives the closest p-digit decimal, so the
  // first p that reads back is the shortest. (std::to_chars would pull libm
  // into the program's start-up for this alone.)
  double v = std::fabs(d);
  char buf[40];
  for (int p = 1; p <= 17; p++) {
    snprintf(buf, sizeof buf, "%.*e", p - 1, v);
    if (strtod(buf, nullptr) == v) {
      break;
    }
  }
  Decimal dec;
  char* e = strchr(buf, 'e');
  for (char* c = buf; c < e; c++) {
    if (*c != '.') {
      dec.digits += *c;
    }
  }
  dec.exponent = atoi(e + 1);
  return dec;
}

std::string FormatJsonNumber(double d) {
  if (!std::isfinite(d)) {
    return "null";  // JSON has no text for them; nothing we read can hold one
  }
  if (d == 0) {
    return std::signbit(d) ? "-0" : "0";
  }
  // Whole numbers below 2^53 (request ids, mostly) are their own digits.
  if (std::fabs(d) < 9007199254740992.0 && d == std::trunc(d)) {
    return std::to_string(static_cast<int64_t>(d));
  }
  Decimal dec = ShortestDecimal(d);
  const std::string& digits = dec.digits;
  int k = static_cast<int>(digits.size());
  int n = dec.exponent + 1;  // the decimal point goes after the first n digits
  std::string out = d < 0 ? "-" : "";
  if (k <= n && n <= 21) {
    out.append(digits).append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, n).append(1, '.').append(digits, n);
  } else if (-6 < n && n <= 0) {
    out.append("0.").append(static_cast<size_t>(-n), '0').append(digits);
  } else {
    out.append(digits, 0, 1);
    if (k > 1) {
      out.append(1, '.').append(digits, 1);
    }
    out.append(n - 1 >= 0 ? "e+" : "e-")
        .append(std::to_string(std::abs(n - 1)));
  }
  return out;
}

void JsonWriter::newline() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

void JsonWriter::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) {
    return;
  }
  if (has_items_.back()) {
    out_ += ',';
  }
  has_items_.back() = true;
  if (indent_) {
    newline();
  }
}

void JsonWriter::open(char c) {
  beforeValue();
  out_ += c;
  has_items_.push_back(false);
}

void JsonWriter::close(char c) {
  bool had_items = has_items_.back();
  has_items_.pop_back();
  if (indent_ && had_items) {
    newline();
  }
  out_ += c;
}

JsonWriter& JsonWriter::BeginObject() {
  open('{');
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  open('[');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out_, key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t i) {
  beforeValue();
  out_ += std::to_string(i);
  return *this;
}

JsonWriter& JsonWriter::Number(double d) {
  beforeValue();
  out_ += FormatJsonNumber(d);
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

}  // namespace fq::base
