// Quoting, trimming, paths, durations, UUIDs and files.
#include "base/base.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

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

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  };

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
    ASSERT_EQ(id.size(), 36u);
    for (size_t pos : {8, 13, 18, 23}) {
      EXPECT_EQ(id[pos], '-');
    }
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ReadFile, ReadsBytesAndNamesThePathOnFailure) {
  auto dir = std::filesystem::temp_directory_path() / ("fq-base-" + NewUUID());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "f.bin").string();
  std::string bytes("a\0b\xff", 4);
  std::ofstream(path, std::ios::binary) << bytes;

  Expected<std::string> got = ReadFile(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, bytes);

  Expected<std::string> missing = ReadFile((dir / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "nope").string() + ": no such file or directory");

  Expected<std::string> directory = ReadFile(dir.string());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(),
            "read " + dir.string() + ": is a directory");
  std::filesystem::remove_all(dir);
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
      return std::string(
          text, strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &parts));
    };
    SecondStamp stamp("%Y-%m-%d %H:%M:%S %Z", utc);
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
