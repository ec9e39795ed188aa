// The registry, "env.get", and the DryRun texts of every action.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "action/action.h"
#include "base/action_names.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace fq::action {
namespace {

// Pass registered names only. EXPECT_TRUE records a failure but does not return, and ASSERT_TRUE
// cannot be used in a function that returns a value, so the dereference below runs either way. The
// first star opens the Expected, the second follows the pointer.
const Action& mustGet(std::string_view name) {
  Expected<const Action*> a = Get(name);
  EXPECT_TRUE(a.ok()) << name;
  return **a;
}

// Every name the validator lets a plan use finds its action.
TEST(Get, FindsEachOfTheSixActions) {
  // Pins the count, so adding or removing a name fails here until the number is changed too.
  ASSERT_EQ(base::kActionNames.size(), 6u);
  for (std::string_view name : base::kActionNames) {
    SCOPED_TRACE(name);
    Expected<const Action*> a = Get(name);
    ASSERT_TRUE(a.ok());
    EXPECT_NE(*a, nullptr);
    // One shared instance: a second lookup gives the same one.
    EXPECT_EQ(*Get(name), *a);
  }
}

TEST(Get, RejectsNamesThatAreNotRegisteredExactly) {
  struct Case {
    std::string name, want;
  };

  // Lookup is exact: case counts, a trailing space is not trimmed, and a bare prefix such as HTTP
  // finds nothing. The message quotes the name with escapes, so a"b shows up as "a\"b".
  const Case cases[] = {
      {"File.Write", "unknown action \"File.Write\""},
      {"HTTP", "unknown action \"HTTP\""},
      {"file.delete", "unknown action \"file.delete\""},
      {"env.get ", "unknown action \"env.get \""},
      {"", "unknown action \"\""},
      {"a\"b", "unknown action \"a\\\"b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<const Action*> a = Get(c.name);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), c.want);
  }
}

TEST(DryRun, DescribesEveryActionEvenWithoutParameters) {
  struct Case {
    std::string action;
    StringMap params;
    std::string want;
  };

  // DryRun returns plain text and has no way to fail, so an absent parameter reads as empty. Sizes
  // are in bytes, not characters: "caf\xc3\xa9" is four letters but 5 bytes. In json.set only the
  // value is quoted and escaped, while the path appears raw. For http an absent method becomes
  // GET, and a given one keeps its case.
  const Case cases[] = {
      {"env.get",
       {{"name", "HOME"}},
       "Would read environment variable \"HOME\""},
      {"env.get", {}, "Would read environment variable \"\""},
      {"file.write",
       {{"path", "out/a.txt"}, {"content", "hello"}},
       "Would write 5 bytes to out/a.txt"},
      {"file.write", {}, "Would write 0 bytes to "},
      {"file.append",
       {{"path", "log.txt"}, {"content", "caf\xc3\xa9"}},
       "Would append 5 bytes to log.txt"},
      {"file.append", {}, "Would append 0 bytes to "},
      {"json.get",
       {{"file", "pkg.json"}, {"path", "a.b"}},
       "Would read a.b from pkg.json"},
      {"json.get", {}, "Would read  from "},
      {"json.set",
       {{"file", "pkg.json"}, {"path", "a.\"b"}, {"value", "say \"hi\"\n"}},
       "Would set a.\"b = \"say \\\"hi\\\"\\n\" in pkg.json"},
      {"json.set", {}, "Would set  = \"\" in "},
      {"http", {{"url", "http://x/y"}}, "Would send GET request to http://x/y"},
      {"http",
       {{"url", "http://x/"}, {"method", "post"}},
       "Would send post request to http://x/"},
      {"http", {}, "Would send GET request to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(mustGet(c.action).DryRun(c.params), c.want);
  }
}

// The environment belongs to the whole process, so the variables are set before each test and
// removed after it, to keep them from reaching other tests.
class EnvGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The final 1 overwrites a value inherited from the caller's environment.
    setenv("FQ_TEST_SET", "some value", 1);
    setenv("FQ_TEST_EMPTY", "", 1);
    // Its entry reads FQ_TEST_EQ=a=b: a lookup of "FQ_TEST_EQ=a" must not
    // find the "b" behind it.
    setenv("FQ_TEST_EQ", "a=b", 1);
    // Clears an inherited variable too, or the "not set" case would depend on who runs the tests.
    unsetenv("FQ_TEST_UNSET");
  }

  void TearDown() override {
    unsetenv("FQ_TEST_SET");
    unsetenv("FQ_TEST_EMPTY");
    unsetenv("FQ_TEST_EQ");
  }

  // Refers to the registry's shared instance; the fixture does not own it.
  const Action& env_ = mustGet("env.get");
};

TEST_F(EnvGetTest, ReturnsTheValueOfASetVariable) {
  struct Case {
    std::string name, want;
  };

  // A variable set to nothing is still set: it succeeds with an empty value instead of failing as
  // unset.
  const Case cases[] = {{"FQ_TEST_SET", "some value"}, {"FQ_TEST_EMPTY", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<StringMap> out = env_.Execute({{"name", c.name}});
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, (StringMap{{"value", c.want}}));
  }
}

TEST_F(EnvGetTest, FailsForMissingNameOrUnsetVariable) {
  struct Case {
    StringMap params;
    std::string want;
  };

  // An empty name is treated like a missing one. "FQ_TEST_SET=" must not match by being the start
  // of the entry FQ_TEST_SET=some value. The last name is 11 characters, a NUL and an X, 13 in
  // all; cut at the NUL it would find the set variable and succeed.
  const Case cases[] = {
      {{}, "env.get: missing required param 'name'"},
      {{{"name", ""}}, "env.get: missing required param 'name'"},
      {{{"name", "FQ_TEST_UNSET"}},
       "env.get: environment variable \"FQ_TEST_UNSET\" not set"},
      {{{"name", "FQ_TEST_EQ=a"}},
       "env.get: environment variable \"FQ_TEST_EQ=a\" not set"},
      {{{"name", "FQ_TEST_SET="}},
       "env.get: environment variable \"FQ_TEST_SET=\" not set"},
      {{{"name", std::string("FQ_TEST_SET\0X", 13)}},
       "env.get: name holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Expected<StringMap> out = env_.Execute(c.params);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), c.want);
  }
}

// A text cut at its NUL would name another file or address: "a\0b" would
// write a. Each kind of text fails whole, and nothing is touched.
TEST(NulBytes, FailTheActionInsteadOfCuttingTheText) {
  test::TempDir dir;
  const std::string a = dir.Path("a");
  // The file exists with known content, so an action that cut its path would read or change a real
  // file and be noticed.
  testing::writeFile(a, R"({"k":"old"})");
  // The length 2 is required: without it the literal would end at its leading NUL and append
  // nothing.
  const std::string cut = a + std::string("\0b", 2);

  struct Case {
    const char* action;
    StringMap params;
    std::string want;
  };

  // The file actions name the offending parameter directly. For http the same reason follows
  // "failed to create request", so the failure comes before anything is sent.
  const Case cases[] = {
      {"file.write",
       {{"path", cut}, {"content", "new"}},
       "file.write: path holds a NUL byte"},
      {"file.append",
       {{"path", cut}, {"content", "new"}},
       "file.append: path holds a NUL byte"},
      {"json.set",
       {{"file", cut}, {"path", "k"}, {"value", "new"}},
       "json.set: file holds a NUL byte"},
      {"json.get",
       {{"file", cut}, {"path", "k"}},
       "json.get: file holds a NUL byte"},
      {"http",
       {{"url", std::string("http://127.0.0.1:9/") + '\0' + "x"}},
       "http: failed to create request: url holds a NUL byte"},
      {"http",
       {{"url", "http://127.0.0.1:9/"},
        {"method", std::string("GET") + '\0' + "X"}},
       "http: failed to create request: method holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Expected<StringMap> out = mustGet(c.action).Execute(c.params);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), c.want);
  }
  // Checked once after all cases: old content rules out a write through the cut path, and the
  // listing below rules out a file under any other name.
  EXPECT_EQ(testing::readFile(a), R"({"k":"old"})");
  EXPECT_EQ(testing::listDir(dir.path()), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace fq::action
