// Quoting, trimming, paths, durations, UUIDs and time stamps.
#include "base/base.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fq::base {
namespace {

TEST(Quote, EscapesLikePrintfQ) {
  struct Case {
    std::string in, want;
  };

  const Case cases[] = {
      {"deploy", "\"deploy\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"l1\nl2\t\r", "\"l1\\nl2\\t\\r\""},
      {std::string("\x00\x07\x1b\x7f", 4), "\"\\x00\\a\\x1b\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff", "\"\\xff\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Quote, EscapesInvisibleAndUnassignedCodePoints) {
  struct Case {
    std::string in, want;
  };

  const Case cases[] = {
      {"\xe2\x80\xae", "\"\\u202e\""},  // right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\"\\u2066x\\u2069\""},  // isolates
      {"\xe2\x81\xa7\xe2\x81\xa8", "\"\\u2067\\u2068\""},
      {"\xd8\x80\xd8\x85", "\"\\u0600\\u0605\""},    // Arabic number signs
      {"\xd8\x9c", "\"\\u061c\""},                   // Arabic letter mark
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},       // language tag
      {"\xcd\xb8", "\"\\u0378\""},                   // unassigned
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},       // plane 15 private use
      {"\xf4\x8f\xbf\xbd", "\"\\U0010fffd\""},       // plane 16 private use
      {"\xee\x80\x80", "\"\\ue000\""},               // private use
      {"\xef\xbf\xbe", "\"\\ufffe\""},               // noncharacter
      {"\xc2\xad", "\"\\u00ad\""},                   // soft hyphen
      {"a\xcc\x81", "\"a\xcc\x81\""},                // combining mark stays
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
      {"\xe6\x97\xa5", "\"\xe6\x97\xa5\""},          // CJK ideograph stays
  };
  for (const Case& c : cases) {
    // Traces the expected text, as many of the inputs are invisible when printed.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// The general category of every code point, read from the Unicode data file
// the table was generated from; code points the file does not list are "Cn".
std::vector<std::string> readCategories() {
  std::vector<std::string> cats(0x110000, "Cn");
  std::ifstream in(FQ_UNICODE_DATA);
  std::string line;
  char32_t first = 0;
  while (std::getline(in, line)) {
    // Fields are separated by semicolons: the code point in hex, the name, then the category,
    // which ends at f3.
    size_t f1 = line.find(';');
    size_t f2 = line.find(';', f1 + 1);
    size_t f3 = line.find(';', f2 + 1);
    char32_t cp = std::stoul(line.substr(0, f1), nullptr, 16);
    std::string name = line.substr(f1 + 1, f2 - f1 - 1);
    std::string cat = line.substr(f2 + 1, f3 - f2 - 1);
    // Large blocks are listed as two lines, First and Last. The first line only stores the start;
    // the second fills the range from there, both ends included. Any other line is a range of one.
    if (name.ends_with(", First>")) {
      first = cp;
      continue;
    }
    char32_t from = name.ends_with(", Last>") ? first : cp;
    for (char32_t r = from; r <= cp; r++) {
      cats[r] = cat;
    }
  }
  return cats;
}

// Packs six bits into each continuation byte and the rest into the lead byte. U+20AC takes three
// bytes: 0x20AC >> 12 is 2, giving e2; the middle six bits are 2, giving 82; the low six are 0x2C,
// giving ac. Surrogates aren't rejected here, so the caller must skip them.
std::string encodeUtf8(char32_t r) {
  std::string s;
  if (r < 0x80) {
    s += static_cast<char>(r);
  } else if (r < 0x800) {
    s += static_cast<char>(0xC0 | (r >> 6));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    s += static_cast<char>(0xE0 | (r >> 12));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (r >> 18));
    s += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  }
  return s;
}

// Sweeps all seventeen planes: a code point is written as it is exactly when
// it is a letter, mark, number, punctuation, symbol or the blank.
TEST(Quote, PrintsExactlyTheGraphicCodePointsOfEveryPlane) {
  std::vector<std::string> cats = readCategories();
  // If the data file can't be read, every entry stays "Cn"; this stops the test before it reports
  // thousands of false mismatches.
  ASSERT_EQ(cats[U'A'], "Lu") << "cannot read " << FQ_UNICODE_DATA;
  int wrong = 0;
  // Gives up after 20 mismatches, so a wrong table doesn't flood the log.
  for (char32_t r = 0; r < 0x110000 && wrong < 20; r++) {
    if (r >= 0xD800 && r <= 0xDFFF) {
      continue;  // surrogates have no UTF-8 form
    }
    // The first letter of the category decides, so "Lu" and "Ll" both count as L. The blank is
    // "Zs" and must be named on its own, because the other separators are escaped.
    bool printable =
        r == U' ' || std::string("LMNPS").find(cats[r][0]) != std::string::npos;
    if (r == U'"' || r == U'\\') {
      continue;  // printable, but escaped all the same
    }
    std::string raw = encodeUtf8(r);
    bool as_is = Quote(raw) == "\"" + raw + "\"";
    if (as_is != printable) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(r) << " ("
                    << cats[r] << ") printed " << (as_is ? "raw" : "escaped");
      wrong++;
    }
  }
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  };

  // U+00A0, U+0085, U+2003 and U+3000 are white space and go; the zero-width space U+200B isn't,
  // so it stays. A stray byte 0xff is kept as text and doesn't stop the blank after it from being
  // trimmed.
  const Case cases[] = {
      {"hello\n", "hello"},
      {" \t\v\f\r\n x y \n", "x y"},
      {"\xc2\xa0value\xc2\x85", "value"},
      {"\xe2\x80\x83wide\xe3\x80\x80", "wide"},
      {"\xe2\x80\x8bzero-width stays\xe2\x80\x8b",
       "\xe2\x80\x8bzero-width stays\xe2\x80\x8b"},
      {"\xff ", "\xff"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(JoinPath, JoinsAndCleansLexically) {
  struct Case {
    std::string a, b, want;
  };

  // An empty part adds nothing, and two empty parts give "", not the "." that CleanPath makes of
  // an empty path. ".." can't climb above "/", but in a relative path it stays once nothing is
  // left to remove: "a" with "../.." gives "..".
  const Case cases[] = {
      {".", "./out.txt", "out.txt"},
      {".", "../x", "../x"},
      {"/home/u", "a/../b.json", "/home/u/b.json"},
      {"/home/u", "", "/home/u"},
      {"/home/u/", "", "/home/u"},
      {"", ".farrowquill", ".farrowquill"},
      {"", "", ""},
      {"/", "../../etc", "/etc"},
      {"a//b", "./c/.", "a/b/c"},
      {"a", "../..", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(JoinPath(c.a, c.b), c.want);
  }
}

TEST(CleanPath, FollowsPosixLexicalRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},    {"/", "/"},         {"//a//b/", "/a/b"},
      {"./", "."},  {"a/b/../..", "."}, {"../../a", "../../a"},
      {"/..", "/"}, {"a/./b", "a/b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
}

TEST(FormatDuration, RoundsToMillisecondsAndWritesUnits) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;

  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };

  // Halves round up, and rounding comes before the units are chosen: 999500 microseconds become
  // 1000 ms and so "1s", not "1000ms". Trailing zeros of the fraction are dropped (61250 ms is
  // "1m1.25s"), smaller units stay even at zero ("1h0m0s"), and hours don't turn into days
  // ("26h3m4.005s").
  const Case cases[] = {
      {microseconds(0), "0s"},
      {microseconds(400), "0s"},
      {microseconds(500), "1ms"},
      {microseconds(1500), "2ms"},
      {milliseconds(12), "12ms"},
      {milliseconds(999), "999ms"},
      {microseconds(999500), "1s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(1502), "1.502s"},
      {milliseconds(60000), "1m0s"},
      {milliseconds(61250), "1m1.25s"},
      {milliseconds(62345), "1m2.345s"},
      {milliseconds(3600000), "1h0m0s"},
      {milliseconds(26LL * 3600000 + 3 * 60000 + 4005), "26h3m4.005s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(NewUUID, IsVersionFourCanonicalAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string id = NewUUID();
    // An ASSERT, because the checks below index into the string.
    ASSERT_EQ(id.size(), 36u);
    for (size_t pos : {8, 13, 18, 23}) {
      EXPECT_EQ(id[pos], '-');
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, whose top
    // two bits are 10 in this variant, which leaves the digits 8, 9, a and b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(id);
  }
  // The set drops duplicates, so 100 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 100u);
}

// The stamp of the current second, in UTC and in local time, checked against
// a fresh formatting on both sides of the call (a second may tick between).
TEST(SecondStamp, FormatsTheCurrentSecond) {
  for (bool utc : {true, false}) {
    SCOPED_TRACE(utc ? "UTC" : "local");
    auto format = [utc](time_t t) {
      struct tm parts;
      utc ? gmtime_r(&t, &parts) : localtime_r(&t, &parts);
      char text[64];
      // strftime returns the number of characters written, which serves as the length of the
      // string.
      return std::string(
          text, strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &parts));
    };
    SecondStamp stamp("%Y-%m-%d %H:%M:%S %Z", utc);
    // The second round asks the same object again, so a repeated call is checked as well as the
    // first.
    for (int call = 0; call < 2; ++call) {
      std::string before = format(time(nullptr));
      std::string got(stamp.Now());
      std::string after = format(time(nullptr));
      EXPECT_TRUE(got == before || got == after) << got;
    }
  }
}

}  // namespace
}  // namespace fq::base
