// The one JSON writer: compact or indented by two blanks, with the escapes all
// of the program's JSON uses. Records write members in declared order; maps are
// written by their callers in ascending byte order of their keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fq::base {

// Appends s as a JSON string: \" \\ \b \f \n \r \t, other control characters as
// \u00xx, "<" ">" "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped, and each
// byte that is not part of valid UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// The shortest decimal digits that read back as |d| ("25" for 2.5e6) and the
// power of ten of the first digit (6). d must be finite and not zero.
struct Decimal {
  std::string digits;
  int exponent = 0;
};

Decimal ShortestDecimal(double d);

// The shortest text that reads back as the same double, in ECMAScript's form
// (plain from 1e-6 to below 1e21, else 1e+21 / 1e-7), except that -0 is "-0".
std::string FormatJsonNumber(double d);

class JsonWriter {
 public:
  // indent: two blanks per level, "key": value, empty {} and [] on one line,
  // no final line feed.
  explicit JsonWriter(bool indent = false) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Bool(bool b);
  JsonWriter& Int(int64_t i);
  JsonWriter& Number(double d);
  JsonWriter& Null();
  // A value already encoded as compact JSON, written as it is.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }

  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void open(char c);
  void close(char c);
  void newline();

  bool indent_;
  bool after_key_ = false;
  std::vector<bool> has_items_;  // per open container
  std::string out_;
};

}  // namespace fq::base
