// The request reader's JSON check: exactly the strict grammar a standard
// parser accepts, plus numbers past the double range, without copying a text
// that needs no repair; and the decoding of checked strings.
#include "mcp/json_read.h"

#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fq::mcp {
namespace {

using namespace std::string_literals;

// nested(2) is "[[]]". The table calls it with 10000 and 10001 to pin the last accepted depth and
// the first refused one.
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The text is a std::string because some rows hold a NUL: with the s suffix, "\"a\"\0"s keeps four
// characters, where a plain literal would stop at the NUL and leave the valid text "a" in quotes.
struct CheckCase {
  std::string text;
  bool accepted;
};

TEST(CheckJson, AcceptsOneStrictValueAndNothingElse) {
  const CheckCase cases[] = {
      {R"({"a":1})", true},
      {" \t\r\n[1, 2.5e-3, -0, 0.5E+2, true, false, null, {}, []] \n", true},
      {R"("\" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00")", true},
      {"\"caf\xC3\xA9\"", true},
      {"1e400", true},                            // past the double range
      {"-123456789012345678901234567890", true},  // past every integer type
      {nested(10000), true},
      {"", false},
      {"   ", false},
      {"{", false},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {"[1]]", false},
      {"01", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"NaN", false},
      {"tru", false},
      {"truex", false},
      {"nul", false},
      {R"("a)", false},
      {"\"a\x01\"", false},  // a raw control character
      {R"("\q")", false},
      {R"("\u12G4")", false},
      {R"({"a" 1})", false},
      {"{1:2}", false},
      {"1 2", false},
      {"'a'", false},
      {"/*c*/1", false},
      {"\"a\"\0"s, false},        // NUL after the value
      {"\"a\0b\""s, false},       // NUL inside a string
      {"\xEF\xBB\xBF{}", false},  // a byte order mark
      {nested(10001), false},
  };
  // The printed text is cut to 40 bytes because the nested rows are 20000 bytes and longer.
  for (const CheckCase& c : cases) {
    EXPECT_EQ(checkJson(c.text).has_value(), c.accepted)
        << testing::PrintToString(c.text.substr(0, 40));
  }
}

struct RepairCase {
  std::string text, repaired;
};

TEST(CheckJson, RepairsBadBytesAndLoneSurrogatesInStrings) {
  const RepairCase cases[] = {
      {"\"a\xFF"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\"\xC3\"", "\"\xEF\xBF\xBD\""},  // a cut-off sequence
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {R"("\ud800x")", R"("\ufffdx")"},
      {R"("\udc00\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
      {R"(["\\ud800"])", R"(["\\ud800"])"},  // an escaped backslash
  };
  for (const RepairCase& c : cases) {
    std::optional<CheckedJson> json = checkJson(c.text);
    ASSERT_TRUE(json) << c.text;
    EXPECT_EQ(json->text(), c.repaired);
  }
}

// Repair is for string contents only. The second text is well-formed UTF-8 and is still refused,
// since no JSON value starts with such a character.
TEST(CheckJson, RepairedBytesOutsideStringsAreStillRefused) {
  EXPECT_FALSE(checkJson("[1,\xFF]"));
  EXPECT_FALSE(checkJson("\xC3\xA9"));
}

// Equal data pointers show that text() points into the caller's own string, so that string has to
// outlive the CheckedJson.
TEST(CheckJson, ATextWithNothingToRepairIsNotCopied) {
  const std::string texts[] = {R"({"params":{"pad":"aaaa"}})",
                               "[\"caf\xC3\xA9\", \"\\u00e9\\n\"]"};
  for (const std::string& text : texts) {
    std::optional<CheckedJson> json = checkJson(text);
    ASSERT_TRUE(json);
    EXPECT_EQ(json->text().data(), text.data());
  }
}

struct DecodeCase {
  std::string json, text;
};

// A surrogate pair is joined before it is written as UTF-8: d83d gives 0x3D << 10 = 0xF400, de00
// gives 0x200, and with 0x10000 added the sum is U+1F600, four bytes. An empty string and the
// number 42 both yield "", so the result alone cannot tell them apart.
TEST(TextOrEmpty, DecodesEscapesAndKeepsOtherBytes) {
  const DecodeCase cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", "\0"s},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {R"("")", ""},
      {"42", ""},  // not a string
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(textOrEmpty(c.json), c.text) << c.json;
  }
}

// Random texts near the JSON grammar: generated values with blanks, then a
// few bytes inserted, deleted or replaced by ones the grammar cares about.
class NearJson {
 public:
  explicit NearJson(uint32_t seed) : rng_(seed) {}

  // Zero to three edits are made, so about a quarter of the texts keep the shape that value() gave
  // them.
  std::string next() {
    std::string s = value(0);
    int edits = pick(4);
    for (int k = 0; k < edits; ++k) {
      mutate(s);
    }
    return s;
  }

 private:
  // Yields 0 to n - 1. n must be at least 1, because the distribution is undefined for a range
  // that ends at -1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string blanks() {
    static const char* kBlanks[] = {"", "", " ", "\n", "\t ", "\r\n"};
    return kBlanks[pick(6)];
  }

  // From depth 4 on only cases 0 to 5 can be drawn, which leaves out the two containers and ends
  // the recursion: at most four containers are nested. Numbers and strings hold two cases each, so
  // they come up twice as often as "true".
  std::string value(int depth) {
    switch (pick(depth < 4 ? 8 : 6)) {
      case 0:
        return "true";
      case 1:
        return pick(2) ? "false" : "null";
      case 2:
      case 3:
        return number();
      case 4:
      case 5:
        return string();
      case 6:
        return container(depth, '[', ']');
      default:
        return container(depth, '{', '}');
    }
  }

  std::string number() {
    static const char* kNumbers[] = {"0",   "-0",   "7",       "-12", "3.25",
                                     "1e5", "2E-3", "-0.5e+2", "100", "9.75"};
    return kNumbers[pick(10)];
  }

  std::string string() {
    static const char* kPieces[] = {"a",
                                    "xyz",
                                    " ",
                                    "\\n",
                                    "\\\"",
                                    "\\\\",
                                    "\\/",
                                    "\\u00e9",
                                    "\\ud83d\\ude00",
                                    "\\ud800",
                                    "\\udc00",
                                    "\xC3\xA9",
                                    "\xE2\x82\xAC",
                                    "\xF0\x9F\x98\x80",
                                    "\xFF",
                                    "\xC3",
                                    "\xED\xA0\x80",
                                    "\xE0\x80\xAF",
                                    "\xF4\x90\x80\x80",
                                    "\x7F"};
    std::string s = "\"";
    for (int n = pick(4); n > 0; --n) {
      s += kPieces[pick(20)];
    }
    return s + "\"";
  }

  // The comma goes in front of each element but the first, so a container is well formed until
  // mutate() touches it. Keys may repeat.
  std::string container(int depth, char open, char close) {
    std::string s(1, open);
    int n = pick(4);
    for (int k = 0; k < n; ++k) {
      s += blanks() + (k ? "," : "") + blanks();
      if (open == '{') {
        s += string() + blanks() + ":" + blanks();
      }
      s += value(depth + 1);
    }
    return s + blanks() + close;
  }

  void mutate(std::string& s) {
    static const std::string kBytes =
        "{}[]\",:\\ \t\n-+.eE019tfnu\x01\x7F\x80\xBF\xC3\xED\xFF";
    // An earlier edit can delete the only character of a text such as "7", and pick(0) is not
    // allowed, hence the test for empty. In a text that is not empty, an insertion lands before an
    // existing byte, never at the end.
    size_t at = s.empty() ? 0 : pick(static_cast<int>(s.size()));
    char byte = kBytes[pick(static_cast<int>(kBytes.size()))];
    switch (pick(3)) {
      case 0:
        s.insert(at, 1, byte);
        break;
      case 1:
        if (!s.empty()) {
          s.erase(at, 1);
        }
        break;
      default:
        if (!s.empty()) {
          s[at] = byte;
        }
    }
  }

  std::mt19937 rng_;
};

// The standard parser refuses a number that overflows a double, which the
// reader accepts on purpose; such texts are left out of the comparison.
bool mayOverflow(const std::string& s) {
  // Matches an exponent of three or more digits or a run of 300 digits. This is wider than needed,
  // as "1e005" is skipped too, but what remains cannot overflow: the generator's numbers are
  // short, and a two-digit exponent stays far below the limit near 1e308.
  static const std::regex kLongExponent("[eE][+-]?[0-9]{3,}|[0-9]{300,}");
  return std::regex_search(s, kLongExponent);
}

TEST(IsJsonValue, AgreesWithAStandardParserOnGeneratedTexts) {
  NearJson gen(20261216);
  int accepted = 0, refused = 0;
  for (int n = 0; n < 100000; ++n) {
    std::string text = gen.next();
    if (mayOverflow(text)) {
      continue;
    }
    bool expected = nlohmann::json::accept(text);
    // isJsonValue does not repair: the parser refuses strings with bad bytes or lone surrogates,
    // which the generator produces, and the same answer is expected here, although checkJson
    // accepts such texts. ASSERT stops at the first mismatch.
    ASSERT_EQ(isJsonValue(text), expected) << testing::PrintToString(text);
    (expected ? accepted : refused)++;
  }
  // Both sides of the grammar were reached, so the agreement means something.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

TEST(TextOrEmpty, AgreesWithAStandardParserOnGeneratedStrings) {
  NearJson gen(7);
  for (int n = 0; n < 100000; ++n) {
    std::string text = gen.next();
    // A text that starts with a quotation mark and is accepted is one whole string, so
    // get<std::string>() below cannot throw. Strings that would need repair are dropped here as
    // well, because the parser refuses them.
    if (!text.starts_with('"') || !nlohmann::json::accept(text)) {
      continue;
    }
    std::optional<CheckedJson> json = checkJson(text);
    ASSERT_TRUE(json) << text;
    EXPECT_EQ(textOrEmpty(*json),
              nlohmann::json::parse(text).get<std::string>())
        << text;
  }
}

}  // namespace
}  // namespace fq::mcp
