// "json.get" and "json.set": the value notation, key paths, the rewritten
// file's layout, and documents that cannot be used.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "action/actions.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace fq::action {
namespace {

using nlohmann::json;
using test::TempDir;
using testing::asUnprivileged;
using testing::listDir;
using testing::modeOf;
using testing::outcome;
using testing::readFile;
using testing::writeFile;

// Each document goes through json::parse first, so the cases fix how a parsed value prints, not
// how its text was spelled: 1E3 gives 1000 and 1.0 gives 1.
TEST(FormatValue, WritesValuesInTheirDefaultForm) {
  struct Case {
    std::string doc, want;
  };

  // Numbers print as doubles with the fewest digits that read back the same. On these cases plain
  // digits hold from 0.0001 up to 999999.5, while 0.00001 turns into 1e-05 and 1000000 into 1e+06.
  // 9007199254740993 is 2^53 + 1, which no double can hold, so its last digit comes out as 2.
  // Strings lose their quotes even inside arrays, and map keys sort by byte: the empty key, then
  // B, then a.
  const Case cases[] = {
      {"42", "42"},
      {"3", "3"},
      {"2.5", "2.5"},
      {"-1.5", "-1.5"},
      {"0", "0"},
      {"-0.0", "-0"},
      {"0.0001", "0.0001"},
      {"0.00012", "0.00012"},
      {"0.00001", "1e-05"},
      {"123456", "123456"},
      {"123456.7", "123456.7"},
      {"999999.5", "999999.5"},
      {"1000000", "1e+06"},
      {"2500000", "2.5e+06"},
      {"1234567", "1.234567e+06"},
      {"1E3", "1000"},
      {"1.0", "1"},
      {"1e21", "1e+21"},
      {"1.5e300", "1.5e+300"},
      {"-2e-7", "-2e-07"},
      {"5e-324", "5e-324"},
      {"9007199254740993", "9.007199254740992e+15"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"\"1.2.3\"", "1.2.3"},
      {"\"with \\\"quotes\\\" and\\nnewline\"", "with \"quotes\" and\nnewline"},
      {"\"\"", ""},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"[]", "[]"},
      {"{}", "map[]"},
      {"[1, \"x\", null]", "[1 x <nil>]"},
      {"{\"b\": 1, \"a\": {\"c\": true}}", "map[a:map[c:true] b:1]"},
      {"{\"B\": 1, \"a\": 2, \"\": [3, []]}", "map[:[3 []] B:1 a:2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(formatValue(json::parse(c.doc)), c.want);
  }
}

// Gives each test its own directory and a path inside it. Nothing exists at that path until a test
// writes it or json.set creates it.
class JSONActionTest : public ::testing::Test {
 protected:
  // A fresh action runs for every call, here and in set, so only the file can carry anything from
  // one call to the next.
  Expected<StringMap> get(const std::string& path) const {
    return JSONGet().Execute({{"file", file_}, {"path", path}});
  }

  Expected<StringMap> set(const std::string& path,
                          const std::string& value) const {
    return JSONSet().Execute(
        {{"file", file_}, {"path", path}, {"value", value}});
  }

  // Must stay declared before file_: members are initialized in declaration order, and the
  // initializer of file_ calls dir_.Path.
  TempDir dir_;
  // Not const, because some tests point it at another file before they call get or set.
  std::string file_ = dir_.Path("doc.json");
};

TEST_F(JSONActionTest, GetFollowsTheKeyPath) {
  struct Case {
    std::string doc, path, want;
  };

  // The path splits at every dot, so "a..b" means the keys a, empty, b. Of two equal keys the last
  // one counts. The list under z mixes real negative zeros with a string "-0" and the exponents
  // 1e-0 and 1E-0, which contain the same two characters but must come out untouched. The JSON
  // library reads a bare -0 as the integer 0, so its sign needs care beyond a plain parse.
  const Case cases[] = {
      {R"({"version": "1.2.3"})", "version", "1.2.3"},
      {R"({"a": {"b": {"c": 7}}})", "a.b.c", "7"},
      {R"({"a": {"b": {"c": 7}}})", "a.b", "map[c:7]"},
      {R"({"n": 1000000})", "n", "1e+06"},
      {R"({"a": null})", "a", "<nil>"},
      {R"({"a": {"": {"b": "empty key"}}})", "a..b", "empty key"},
      {R"({"dup": 1, "dup": 2})", "dup", "2"},
      {R"({"list": [1, {"k": "v"}]})", "list", "[1 map[k:v]]"},
      // Negative zero keeps its sign, however it is written.
      {R"({"z": -0})", "z", "-0"},
      {R"({"z": [-0, 0, -0.0, -0E1, "-0", 1e-0, 1E-0]})", "z",
       "[-0 0 -0 -0 -0 1 1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc + " " + c.path);
    writeFile(file_, c.doc);
    Expected<StringMap> out = get(c.path);
    // Has to stop the test here, since the next line dereferences the result and an error holds no
    // map.
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, (StringMap{{"value", c.want}}));
  }
}

TEST_F(JSONActionTest, GetReportsKeysThatCannotBeFollowed) {
  struct Case {
    std::string doc, path, want;
  };

  // The error names the key that was being looked up, not the member that failed to be an object:
  // with a = 5, the path a.b blames b. Arrays take no index, so a.0 fails the same way. The path
  // "." is two empty keys; the first finds "text" and the second fails on it. A null document acts
  // as an empty object, hence "not found", whereas a null member counts as no object.
  const Case cases[] = {
      {R"({"a": 5})", "a.b", "json.get: key \"b\": not an object"},
      {R"({"x": 1})", "a.b", "json.get: key \"a\" not found"},
      {R"({"a": {"b": 1}})", "a.c", "json.get: key \"c\" not found"},
      {R"({"a": null})", "a.b", "json.get: key \"b\": not an object"},
      {R"({"a": [1, 2]})", "a.0", "json.get: key \"0\": not an object"},
      {R"({"": "text"})", ".", "json.get: key \"\": not an object"},
      {"null", "a.b", "json.get: key \"a\" not found"},
      {" null ", "x", "json.get: key \"x\" not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc + " " + c.path);
    writeFile(file_, c.doc);
    EXPECT_EQ(outcome(get(c.path)), c.want);
  }
}

TEST_F(JSONActionTest, BothRefuseDocumentsThatAreNoObject) {
  struct Case {
    std::string doc, want_prefix;
  };

  // The explicit lengths keep the bytes behind the NUL, where a plain literal would end: 8 + 1 + 8
  // = 17 in the first case, and 8 characters, a space and the NUL = 10 in the second. 1e400 is
  // well-formed but beyond the range of a double. The 20000 nested arrays are valid JSON too, so
  // they must fail on depth and not as a parse error.
  const Case cases[] = {
      {"", "parse error"},
      {"{", "parse error"},
      {"{\"a\": 1} trailing", "parse error"},
      {"{\"a\": 1}{}", "parse error"},
      // A NUL byte ends nothing early: what follows it is still there.
      {std::string("{\"a\": 1}\0{\"b\": 2}", 17), "parse error"},
      {std::string("{\"a\": 1} \0", 10), "parse error"},
      {"not json", "parse error"},
      {"{'a': 1}", "parse error"},
      {"[1, 2]", "cannot decode a JSON array into an object"},
      {"\"text\"", "cannot decode a JSON string into an object"},
      {"12", "cannot decode a JSON number into an object"},
      {"{\"n\": 1e400}", "number overflow"},
      {std::string(20000, '[') + std::string(20000, ']'), "exceeded max depth"},
  };
  for (const Case& c : cases) {
    // Shortened because the nesting case is 40000 bytes long.
    SCOPED_TRACE(c.doc.substr(0, 40));
    writeFile(file_, c.doc);
    std::string got = outcome(get("a"));
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // parser's message may vary.
    EXPECT_EQ(got.rfind("json.get: " + c.want_prefix, 0), 0u) << got;
    // The JSON library starts its exception texts with such a tag, which must be stripped from the
    // message.
    EXPECT_EQ(got.find("[json.exception"), std::string::npos) << got;
    got = outcome(set("a", "v"));
    EXPECT_EQ(got.rfind("json.set: " + c.want_prefix, 0), 0u) << got;
    // A refused json.set has to leave the file byte for byte as it was.
    EXPECT_EQ(readFile(file_), c.doc);
  }
}

TEST_F(JSONActionTest, RefuseMissingParameters) {
  struct Case {
    bool set;
    StringMap params;
    std::string want;
  };

  // The file parameter is checked before the path, so an empty map complains about file alone. An
  // empty path counts as missing, unlike an empty value, which json.set accepts.
  const Case cases[] = {
      {false, {}, "json.get: missing required param 'file'"},
      {false, {{"path", "a"}}, "json.get: missing required param 'file'"},
      {false, {{"file", file_}}, "json.get: missing required param 'path'"},
      {true, {{"path", "a"}}, "json.set: missing required param 'file'"},
      {true,
       {{"file", file_}, {"path", ""}, {"value", "v"}},
       "json.set: missing required param 'path'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Expected<StringMap> out =
        c.set ? JSONSet().Execute(c.params) : JSONGet().Execute(c.params);
    EXPECT_EQ(outcome(out), c.want);
  }
  // file_ was named in some cases but never created, so an empty directory shows that the refused
  // json.set did not create it either.
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_F(JSONActionTest, GetReportsAMissingFile) {
  EXPECT_EQ(outcome(get("a")),
            "json.get: open " + file_ + ": no such file or directory");
}

// A FIFO would block the run and a device never end; a document past the
// limit is refused before it fills memory. json.set writes nothing then.
TEST_F(JSONActionTest, BothReadRegularFilesOfAtMostSixteenMebibytes) {
  const std::string fifo = dir_.Path("fifo.json");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string big = dir_.Path("big.json");
  writeFile(big, "{}");
  // Grows the two-byte file to 16777217 bytes, one past the limit, without the test having to
  // write them. A file of exactly 16777216 bytes is not covered here.
  ASSERT_EQ(truncate(big.c_str(), (16 << 20) + 1), 0);

  struct Case {
    std::string file, reason;
  };

  const Case cases[] = {
      {fifo, ": not a regular file"},
      {"/dev/zero", ": not a regular file"},
      {big, ": file too large (more than 16777216 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    file_ = c.file;
    EXPECT_EQ(outcome(get("a")), "json.get: read " + c.file + c.reason);
    EXPECT_EQ(outcome(set("a", "b")), "json.set: read " + c.file + c.reason);
  }
  // Neither a new document nor a leftover temporary file may appear beside the two inputs.
  EXPECT_EQ(listDir(dir_.path()),
            (std::vector<std::string>{"big.json", "fifo.json"}));
  struct stat st;
  ASSERT_EQ(stat(big.c_str(), &st), 0);
  // The size is unchanged, so json.set did not replace the big file with a short document.
  EXPECT_EQ(st.st_size, (16 << 20) + 1);
}

TEST_F(JSONActionTest, SetWritesTheDocumentInItsLayout) {
  struct Case {
    std::string name;
    std::string before;  // "<missing>" for no file
    std::string path, value, after;
  };

  const Case cases[] = {
      {"new file, nested path", "<missing>", "a.b.c", "x",
       "{\n  \"a\": {\n    \"b\": {\n      \"c\": \"x\"\n    }\n  }\n}"},
      {"value stays text", "{}", "n", "42", "{\n  \"n\": \"42\"\n}"},
      {"empty value", "{}", "e", "", "{\n  \"e\": \"\"\n}"},
      {"object replaced by text", R"({"a": {"deep": [1]}, "b": true})", "a",
       "flat", "{\n  \"a\": \"flat\",\n  \"b\": true\n}"},
      {"reordered and renumbered",
       R"({"z": 1.0, "b": [2.50, 1E3, {}], "a": "<x & y>", "m": {}, "n": null})",
       "k", "v",
       "{\n  \"a\": \"\\u003cx \\u0026 y\\u003e\",\n  \"b\": [\n    2.5,\n"
       "    1000,\n    {}\n  ],\n  \"k\": \"v\",\n  \"m\": {},\n  \"n\": "
       "null,\n"
       "  \"z\": 1\n}"},
      {"later duplicate wins", R"({"d": 1, "d": 2})", "x", "y",
       "{\n  \"d\": 2,\n  \"x\": \"y\"\n}"},
      {"null document", "null", "a", "b", "{\n  \"a\": \"b\"\n}"},
      {"empty keys", "{}", "a..b", "v",
       "{\n  \"a\": {\n    \"\": {\n      \"b\": \"v\"\n    }\n  }\n}"},
      {"escapes in value", "{}", "s", "tab\tquote\" \xe2\x80\xa8",
       "{\n  \"s\": \"tab\\tquote\\\" \\u2028\"\n}"},
      {"big integer as double", R"({"big": 12345678901234567890})", "k", "v",
       "{\n  \"big\": 12345678901234567000,\n  \"k\": \"v\"\n}"},
      {"negative zero kept", R"({"z": -0, "l": [-0, 0, "-0"]})", "k", "v",
       "{\n  \"k\": \"v\",\n  \"l\": [\n    -0,\n    0,\n    \"-0\"\n  ],\n"
       "  \"z\": -0\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left, so that "<missing>" really means no file. The result is
    // ignored because the first round has nothing to remove.
    unlink(file_.c_str());
    // A marker is needed since an empty string would mean an empty file, which is a parse error
    // and not a fresh start.
    if (c.before != "<missing>") {
      writeFile(file_, c.before);
    }
    Expected<StringMap> out = set(c.path, c.value);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, (StringMap{{"file", file_}}));
    EXPECT_EQ(readFile(file_), c.after);
    // Only the document may remain; a temporary file left behind by the write would show up here.
    EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"doc.json"});
  }
}

TEST_F(JSONActionTest, SetThenGetReadsTheValueBack) {
  ASSERT_EQ(outcome(set("deploy.version", "1.2.3")), "ok");
  ASSERT_EQ(outcome(set("deploy.count", "3")), "ok");
  Expected<StringMap> out = get("deploy");
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The second set must keep the member written by the first. Keys print sorted, so count comes
  // before version although it was set later, and the stored string "3" prints without quotes.
  EXPECT_EQ(out->at("value"), "map[count:3 version:1.2.3]");
}

TEST_F(JSONActionTest, SetStopsAtAMemberThatHoldsNoObject) {
  struct Case {
    std::string doc, path, want;
  };

  // Only the last key of a path may replace what it finds; a member on the way must already be an
  // object or be absent. In a.b.c.d the text sits under b, so c is the key reported. A null member
  // is not turned into an object.
  const Case cases[] = {
      {R"({"a": 5})", "a.b", "json.set: key \"b\": not an object"},
      {R"({"a": {"b": "t"}})", "a.b.c.d", "json.set: key \"c\": not an object"},
      {R"({"a": null})", "a.b", "json.set: key \"b\": not an object"},
      {R"({"a": [1]})", "a.x", "json.set: key \"x\": not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc + " " + c.path);
    writeFile(file_, c.doc);
    EXPECT_EQ(outcome(set(c.path, "v")), c.want);
    EXPECT_EQ(readFile(file_), c.doc);
  }
}

TEST_F(JSONActionTest, SetCreatesNoDirectory) {
  // A missing file is created, but a missing parent directory is an error and stays missing.
  file_ = dir_.Path("missing/doc.json");
  EXPECT_EQ(outcome(set("a", "b")),
            "json.set: open " + file_ + ": no such file or directory");
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_F(JSONActionTest, SetReportsAFileThatCannotBeRead) {
  // A directory in the file's place must be reported as a read failure, not taken for a missing
  // document to be created.
  ASSERT_EQ(mkdir(file_.c_str(), 0755), 0);
  std::string got = outcome(set("a", "b"));
  EXPECT_EQ(got.rfind("json.set: read " + file_ + ": is a directory", 0), 0u)
      << got;
}

TEST_F(JSONActionTest, SetKeepsTheModeOfTheFile) {
  // 0600 is narrower than the usual mode of a new file, so a rewrite that fell back to the default
  // would widen access and fail here.
  writeFile(file_, "{}", 0600);
  ASSERT_EQ(outcome(set("a", "b")), "ok");
  EXPECT_EQ(modeOf(file_), 0600u);
}

TEST_F(JSONActionTest, SetOnAReadOnlyFileFailsAndKeepsIt) {
  writeFile(file_, R"({"a": 1})", 0444);
  // Root ignores permission bits, so the call has to run without that privilege to be refused. The
  // expected error matters as well: replacing the file by a rename needs write permission on the
  // directory only and would get past the 0444 mode.
  std::string result =
      asUnprivileged(dir_.path(), [&] { return outcome(set("a", "2")); });
  EXPECT_EQ(result, "json.set: open " + file_ + ": permission denied");
  EXPECT_EQ(readFile(file_), R"({"a": 1})");
}

}  // namespace
}  // namespace fq::action
