// Flag values and forms: booleans, 64-bit integers with base prefixes,
// repeatable texts, flags mixed with positional words, and flag errors.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal.h"
#include "tree.h"

namespace fq::cli {
namespace {

// Tests flag parsing from single values up to full command lines. parseBool and parseInt64 are
// first called directly with accepted and refused texts; the reason they give returns unchanged
// inside the longer message for a bad flag value. The FlagForms tests then pass whole command
// lines to Run and read the result from values_ or from the error. Several of them call Run
// repeatedly and rely on values from one run not reaching the next.
TEST(ParseBool, AcceptsTheUsualForms) {
  struct Case {
    std::string text;
    bool value;
  };

  const Case cases[] = {{"1", true},      {"t", true},      {"T", true},
                        {"true", true},   {"TRUE", true},   {"True", true},
                        {"0", false},     {"f", false},     {"F", false},
                        {"false", false}, {"FALSE", false}, {"False", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Expected<bool> v = parseBool(c.text);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, c.value);
  }
}

TEST(ParseBool, RejectsOtherWordsWithTheReason) {
  // "tRUE" is refused although "TRUE", "True" and "true" are accepted, so the comparison must not
  // simply ignore case. Blanks are not trimmed, and an empty text is an error rather than false.
  for (std::string text : {"yes", "no", "tRUE", "", "2", " true"}) {
    SCOPED_TRACE(text);
    Expected<bool> v = parseBool(text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "parsing \"" + text + "\": invalid syntax");
  }
}

TEST(ParseInt64, ReadsDecimalAndBasePrefixes) {
  struct Case {
    std::string text;
    int64_t value;
  };

  // A leading zero alone means octal, so "017" is 1 * 8 + 7 = 15, just like "0o17". The sign
  // stands before the prefix, and an underscore may follow the prefix or separate digits. The
  // magnitude of INT64_MIN is one more than INT64_MAX, so it cannot be read as a positive int64_t
  // and then negated.
  const Case cases[] = {
      {"8080", 8080},
      {"+7", 7},
      {"-42", -42},
      {"0", 0},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"-0x10", -16},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Expected<int64_t> v = parseInt64(c.text);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(*v, c.value);
  }
}

TEST(ParseInt64, NamesSyntaxAndRangeErrors) {
  struct Case {
    std::string text;
    std::string reason;
  };

  const std::string syntax = "invalid syntax";
  const std::string range = "value out of range";
  // "08" fails because the leading zero selects octal, which has no digit 8. Underscores may not
  // be doubled, lead or trail. The first two range cases lie exactly one past INT64_MAX and
  // INT64_MIN, and the hexadecimal one is 2^64.
  const Case cases[] = {
      {"", syntax},
      {"abc", syntax},
      {"12a", syntax},
      {"+", syntax},
      {"-", syntax},
      {"0x", syntax},
      {"08", syntax},
      {"0b2", syntax},
      {"1.5", syntax},
      {" 1", syntax},
      {"1__0", syntax},
      {"_1", syntax},
      {"1_", syntax},
      {"9223372036854775808", range},
      {"-9223372036854775809", range},
      {"99999999999999999999", range},
      {"0x10000000000000000", range},
      // Overflow is noticed before the bad digit that follows.
      {"99999999999999999999x", range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Expected<int64_t> v = parseInt64(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "parsing \"" + c.text + "\": " + c.reason);
  }
}

using FlagForms = TreeTest;

TEST_F(FlagForms, FlagsMayStandBeforeOrAfterTheArgument) {
  // These command lines mean the same, so one set of expectations serves them all. In
  // "--input=a=1" only the first equals sign separates the flag from its value, which is "a=1".
  const std::vector<std::vector<std::string>> forms = {
      {"run", "p.yaml", "--input", "a=1", "--approve", "--json"},
      {"run", "--input", "a=1", "p.yaml", "--approve", "--json"},
      {"run", "--input=a=1", "--approve", "--json", "p.yaml"},
      {"--json", "run", "--approve", "--input", "a=1", "p.yaml"},
      {"--json", "run", "--approve=true", "p.yaml", "--input=a=1"},
      // A flag the root does not know takes its value along.
      {"--input", "a=1", "run", "p.yaml", "--approve", "--json"},
  };
  for (const auto& args : forms) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome o = Run(args);
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(values_.ran, "run");
    EXPECT_EQ(values_.args, std::vector<std::string>{"p.yaml"});
    // Exactly one entry is expected in every round, which also shows that the list does not grow
    // from one Run to the next.
    EXPECT_EQ(values_.inputs, std::vector<std::string>{"a=1"});
    EXPECT_TRUE(values_.approve);
    EXPECT_TRUE(values_.json);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(FlagForms, EachInputIsOneWholeEntryInOrder) {
  Outcome o = Run({"run", "--input", "a=1,b=2", "p", "--input=c=3", "--input",
                   "--json", "--input", ""});
  ASSERT_TRUE(o.ok) << o.err;
  // A comma does not split a value, and an empty value stays as an entry. The third --input takes
  // the next word even though it looks like a flag, which is why json stays false below.
  EXPECT_EQ(values_.inputs,
            (std::vector<std::string>{"a=1,b=2", "c=3", "--json", ""}));
  EXPECT_FALSE(values_.json);
}

TEST_F(FlagForms, BooleansTakeAValueOnlyAfterEquals) {
  struct Case {
    std::vector<std::string> args;
    bool approve;
  };

  // When a boolean is given twice the last one counts: "--approve --approve=False" ends as false.
  const Case cases[] = {
      {{"run", "p", "--approve"}, true},
      {{"run", "p", "--approve=false"}, false},
      {{"run", "p", "--approve=0"}, false},
      {{"run", "p", "--approve=f"}, false},
      {{"run", "p", "--approve=F"}, false},
      {{"run", "p", "--approve=FALSE"}, false},
      {{"run", "p", "--approve=T"}, true},
      {{"run", "p", "--approve=1"}, true},
      {{"run", "p", "--approve", "--approve=False"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Run(c.args);
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(values_.approve, c.approve);
  }
  // The next word is never a boolean's value: it counts as an argument.
  Outcome o = Run({"run", "p", "--approve", "false"});
  EXPECT_EQ(o.error, "accepts 1 arg(s), received 2");
}

TEST_F(FlagForms, IntegersAndTextsTakeTheNextWordOrAfterEquals) {
  // A lone "-" is accepted as the value of --root, just as it is accepted as an argument
  // elsewhere.
  Outcome o = Run({"serve", "--port", "0x1F90", "--mode=safe", "--root", "-"});
  ASSERT_TRUE(o.ok) << o.err;
  EXPECT_EQ(o.status, 7);
  EXPECT_EQ(values_.port, 8080);
  EXPECT_EQ(values_.mode, "safe");
  EXPECT_EQ(values_.root_dir, "-");

  // A negative number is a valid value and is not read as a shorthand flag. --mode needs a value,
  // so it takes "--json" as text and the global flag stays unset.
  o = Run({"serve", "--port=-1", "--mode", "--json"});
  ASSERT_TRUE(o.ok) << o.err;
  EXPECT_EQ(values_.port, -1);
  EXPECT_EQ(values_.mode, "--json");
  EXPECT_FALSE(values_.json);
}

TEST_F(FlagForms, DefaultsHoldWhenFlagsAreNotGiven) {
  Outcome o = Run({"serve"});
  ASSERT_TRUE(o.ok) << o.err;
  EXPECT_EQ(values_.port, 8080);
  EXPECT_EQ(values_.mode, "fast");
  EXPECT_EQ(values_.root_dir, "");
}

TEST_F(FlagForms, DoubleDashEndsTheFlags) {
  // After "--" the word "--input" is an ordinary argument, so it neither asks for a value nor adds
  // an input.
  Outcome o = Run({"run", "--approve", "--", "--input"});
  ASSERT_TRUE(o.ok) << o.err;
  EXPECT_EQ(values_.args, std::vector<std::string>{"--input"});
  EXPECT_TRUE(values_.inputs.empty());

  // The double dash itself is not counted: three words follow run, but two arguments are received.
  o = Run({"run", "--", "a", "b"});
  EXPECT_EQ(o.error, "accepts 1 arg(s), received 2");
}

TEST_F(FlagForms, ALoneDashIsAnArgument) {
  Outcome o = Run({"run", "-"});
  ASSERT_TRUE(o.ok) << o.err;
  EXPECT_EQ(values_.args, std::vector<std::string>{"-"});
}

// Every flag error, as the first line of the error block names it.
TEST_F(FlagForms, ErrorsUseTheParsersWording) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };

  // Shorthand letters are read one by one: in "-hx" the h is known, so the message names x and
  // shows only the rest, "-x", while "-xyz" stops at its first letter. Letters are bytes here: the
  // first byte of C3 A9 is quoted as U+00C3, hence C3 83. "--json=" is an empty value and
  // therefore an error, unlike a bare "--json", and "--bogus=1" is reported without its value.
  const Case cases[] = {
      {{"run", "p", "--bogus"}, "unknown flag: --bogus"},
      {{"run", "p", "--bogus=1"}, "unknown flag: --bogus"},
      {{"run", "p", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"run", "p", "-hx"}, "unknown shorthand flag: 'x' in -x"},
      {{"run", "p", "-xyz"}, "unknown shorthand flag: 'x' in -xyz"},
      {{"run", "p", "-'"}, "unknown shorthand flag: '\\'' in -'"},
      {{"run", "p", "-\xC3\xA9"},
       "unknown shorthand flag: '\xC3\x83' in -\xC3\xA9"},
      {{"run", "p", "--input"}, "flag needs an argument: --input"},
      {{"serve", "--port"}, "flag needs an argument: --port"},
      {{"serve", "--port", "abc"},
       "invalid argument \"abc\" for \"--port\" flag: "
       "parsing \"abc\": invalid syntax"},
      {{"serve", "--port=99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--port\" flag: "
       "parsing \"99999999999999999999\": value out of "
       "range"},
      {{"run", "p", "--approve=maybe"},
       "invalid argument \"maybe\" for \"--approve\" flag: "
       "parsing \"maybe\": invalid syntax"},
      {{"run", "p", "--json="},
       "invalid argument \"\" for \"--json\" flag: "
       "parsing \"\": invalid syntax"},
      {{"run", "p", "--help=x"},
       "invalid argument \"x\" for \"-h, --help\" flag: "
       "parsing \"x\": invalid syntax"},
      {{"run", "p", "---x"}, "bad flag syntax: ---x"},
      {{"run", "p", "--=x"}, "bad flag syntax: --=x"},
      {{"--bogus"}, "unknown flag: --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Run(c.args);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.error, c.error);
    // The comparison stops at the first line feed because the usage follows, so an expected error
    // in this table must fit on one line.
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "Error: " + c.error);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(values_.ran, "");
  }
}

// The whole command line is parsed before help is considered, so a bad flag after --help still
// fails and no help is printed. A wrong number of arguments, in contrast, does not stop help.
TEST_F(FlagForms, AParseErrorWinsOverHelp) {
  Outcome o = Run({"run", "--help", "--bogus"});
  EXPECT_EQ(o.error, "unknown flag: --bogus");
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace fq::cli
