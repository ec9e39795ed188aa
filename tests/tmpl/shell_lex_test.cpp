// LexShell and Refusal: where a reference stands in a shell command, and
// which values may stand there as data.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tmpl/tmpl.h"

namespace fq::tmpl {
namespace {

constexpr Quoting U = Quoting::kUnquoted;
constexpr Quoting S = Quoting::kSingle;
constexpr Quoting D = Quoting::kDouble;

TEST(LexShell, GivesEachReferenceTheQuotingOfTheTopLevelShell) {
  struct Case {
    std::string command;
    std::vector<Quoting> want;
  };

  const Case cases[] = {
      {"git log -n ${{inputs.a}}", {U}},
      {"echo '${{inputs.a}}'", {S}},
      {R"sh(echo "${{inputs.a}}")sh", {D}},
      {R"sh(echo "it's ${{inputs.a}}")sh", {D}},
      {R"sh(echo 'say "${{inputs.a}}"')sh", {S}},
      {R"sh(echo '${{inputs.a}}' "${{steps.s.outputs.o}}" ${{inputs.b}})sh",
       {S, D, U}},
      {"echo x'${{inputs.a}}'y${{inputs.b}}", {S, U}},
      // Everything inside substitutions, expansions and backquotes.
      {R"sh(echo "$(echo ${{inputs.a}})")sh", {U}},
      {R"sh(echo "$(echo '${{inputs.a}}')" '${{inputs.b}}')sh", {U, S}},
      {R"sh(echo "${x:-${{inputs.a}}}" "${{inputs.b}}")sh", {U, D}},
      {R"sh(echo "${#x}" '${{inputs.a}}')sh", {S}},
      {"echo `echo '${{inputs.a}}'` '${{inputs.b}}'", {U, S}},
      {R"sh(echo "`echo ${{inputs.a}}`")sh", {U}},
      {"echo $(( ${{inputs.a}} + 1 )) '${{inputs.b}}'", {U, S}},
      {R"sh(echo $(echo ")") '${{inputs.a}}')sh", {S}},
      // After a backslash, and in comments.
      {R"sh(echo \'${{inputs.a}}')sh", {U}},
      {R"sh(echo "\${{inputs.a}}")sh", {U}},
      {"true # '${{inputs.a}}'\necho '${{inputs.b}}'", {U, S}},
      {"echo a#'${{inputs.a}}'", {S}},
      // Not followed: everything after counts as unquoted.
      {"cat <<EOF\n'${{inputs.a}}'\nEOF\necho '${{inputs.b}}'", {U, U}},
      {"echo $(case x in a) echo;; esac) '${{inputs.a}}'", {U}},
      {"cat <<< '${{inputs.a}}'", {S}},
      // Not references at all.
      {"echo '${{ inputs.a }}'", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<Quoting> got;
    for (const Ref& ref : LexShell(c.command)) {
      got.push_back(ref.quoting);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(LexShell, RecordsWhereEachReferenceIsAndWhatItNames) {
  const std::string command =
      "a ${{steps.s.outputs.o}}${{inputs.x}} ${{inputs.y}}";
  std::vector<Ref> refs = LexShell(command);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_TRUE(refs[0].step);
  EXPECT_EQ(refs[0].step_id, "s");
  EXPECT_EQ(refs[0].name, "o");
  EXPECT_EQ(command.substr(refs[1].begin, refs[1].end - refs[1].begin),
            "${{inputs.x}}");
  EXPECT_FALSE(refs[1].step);
  EXPECT_EQ(refs[2].name, "y");
}

TEST(Refusal, LetsOnlyDataStandWhereTheReferenceIs) {
  struct Case {
    std::string value;
    Quoting quoting;
    std::string want;  // empty: the value may stand there
  };

  const Case cases[] = {
      // Plain words, numbers, versions, paths, addresses.
      {"hello", U, ""},
      {"42", U, ""},
      {"-5", U, ""},
      {"-3.25", U, ""},
      {"v1.2.3-rc1", U, ""},
      {"a/b/c.txt", U, ""},
      {"user@example.com", U, ""},
      {"key=value,x:y+50%", U, ""},
      {"Grüße_日本語", U, ""},
      {"", U, ""},
      {"hello world", D, ""},
      {"https://example.com/a?b=c&d=e#f", S, ""},
      {"a;b|c>d*{e}~", D, ""},
      // Shell syntax unquoted.
      {"1; touch /tmp/x; id", U, R"sh(";")sh"},
      {"a b", U, R"sh(" ")sh"},
      {"1;id", U, R"sh(";")sh"},
      {"$(id)", U, R"sh("$")sh"},
      {"`id`", U, R"sh("`")sh"},
      {"a|b", U, R"sh("|")sh"},
      {"*", U, R"sh("*")sh"},
      {"~root", U, R"sh("~")sh"},
      {"{a,b}", U, R"sh("{")sh"},
      {"a\nb", U, R"sh("\n")sh"},
      {"x\xff", U, R"sh("\xff")sh"},
      {"a\u2028b", U, R"sh("\u2028")sh"},
      // What ends or reopens quotes.
      {"$(id)", D, R"sh("$")sh"},
      {"\"; id; echo \"", D, R"sh("\"")sh"},
      {"x'; id; echo '", S, R"sh("'")sh"},
      {"a\\", D, R"sh("\\")sh"},
      {"a\rb", S, R"sh("\r")sh"},
      {std::string("a\0b", 3), D, R"sh("\x00")sh"},
      // Options.
      {"-rf", U, R"sh(a leading "-")sh"},
      {"--help", D, R"sh(a leading "-")sh"},
      {"-1e5", S, R"sh(a leading "-")sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Refusal(c.value, c.quoting), c.want);
  }
}

}  // namespace
}  // namespace fq::tmpl
