// The JSON writer: escapes, numbers, compact and indented layout.
#include "base/json.h"

#include <gtest/gtest.h>

#include "base/json_value.h"

namespace fq::base {
namespace {

// Compares JSON output with exact expected text, from single strings and numbers up to whole
// documents. Two case tables feed AppendJsonString and FormatJsonNumber directly. writeSample then
// sends one fixed sequence of calls through a compact and an indented JsonWriter, so the two
// expected texts differ only in layout. The remaining tests start from JSON text: a parsed
// document goes through WriteJsonValue, and SignedZerosAsFractions works on the raw text without a
// parsed value in between.
TEST(AppendJsonString, EscapesAsTheProgramPromises) {
  struct Case {
    std::string in, want;
  };

  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a && b", "\"a \\u0026\\u0026 b\""},
      {"<tag>", "\"\\u003ctag\\u003e\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"bad\xff\xfe", "\"bad\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},             // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(FormatJsonNumber, WritesTheShortestEcmaScriptForm) {
  struct Case {
    double in;
    std::string want;
  };

  // Plain digits run from 1e-6 up to 1e20; 1e-7 and 1e21 are the first to need an exponent. The
  // last input is 2^53 + 1, which no double can hold, so it has already become 9007199254740992
  // before the call.
  const Case cases[] = {
      {7, "7"},
      {7.0, "7"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {0, "0"},
      {-0.0, "-0"},
      {1000, "1000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatJsonNumber(c.in), c.want);
  }
}

void writeSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("id").String("a<b");
  w.Key("ok").Bool(true);
  w.Key("n").Int(-3);
  w.Key("empty_list").BeginArray().EndArray();
  w.Key("empty_map").BeginObject().EndObject();
  w.Key("list")
      .BeginArray()
      .Number(1.5)
      .Null()
      .BeginObject()
      .Key("x")
      .Int(1)
      .EndObject()
      .EndArray();
  w.EndObject();
}

TEST(JsonWriter, CompactHasNoBlanks) {
  JsonWriter w;
  writeSample(w);
  EXPECT_EQ(w.str(),
            "{\"id\":\"a\\u003cb\",\"ok\":true,\"n\":-3,\"empty_list\":[],"
            "\"empty_map\":{},\"list\":[1.5,null,{\"x\":1}]}");
}

TEST(JsonWriter, IndentedUsesTwoBlanksAndNoFinalLineFeed) {
  JsonWriter w(true);
  writeSample(w);
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"id\": \"a\\u003cb\",\n"
            "  \"ok\": true,\n"
            "  \"n\": -3,\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"list\": [\n"
            "    1.5,\n"
            "    null,\n"
            "    {\n"
            "      \"x\": 1\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(WriteJsonValue, SortsKeysAndWritesEveryNumberAsADouble) {
  // ordered_json keeps the keys as written (b, a, B), so the sorted output must come from
  // WriteJsonValue. The order is by byte: B is 0x42 and a is 0x61. The large integer is 2^64 - 1;
  // as a double it rounds to 2^64, whose shortest digits are 18446744073709552, padded with zeros.
  auto doc = nlohmann::ordered_json::parse(
      R"({"b":1.0,"a":{"d":[1E3,true,null],"c":"x"},"B":18446744073709551615})");
  JsonWriter w;
  WriteJsonValue(w, doc);
  EXPECT_EQ(w.str(),
            "{\"B\":18446744073709552000,\"a\":{\"c\":\"x\",\"d\":[1000,true,"
            "null]},\"b\":1}");
}

// Only numbers that are a bare -0 change; strings, exponents and other zeros
// stay as written. "" stands for no change.
TEST(SignedZerosAsFractions, GivesOnlyBareNegativeZerosAFraction) {
  struct Case {
    std::string json, want;
  };

  // In the case with strings, the escaped quote in "a\"-0" does not end the string, so that -0 is
  // text. The string "\\" does end at its second quote, so the -0 after it is a number and
  // changes.
  const Case cases[] = {
      {"-0", "-0.0"},
      {"[-0,0,-0]", "[-0.0,0,-0.0]"},
      {R"({"z": -0 })", R"({"z": -0.0 })"},
      {"[0, -0.0, -0e1, -0E+2, 1e-0, 1E-0]", ""},
      {R"(["-0", "a\"-0", "\\", -0])", R"(["-0", "a\"-0", "\\", -0.0])"},
      {"{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::optional<std::string> got = SignedZerosAsFractions(c.json);
    EXPECT_EQ(got.value_or(""), c.want);
  }
}

}  // namespace
}  // namespace fq::base
