// LexShell, Expansion and Refusal: where a reference stands in a shell
// command, the text that stands for its variable there, and which values a
// command cannot take as they stand.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tmpl/tmpl.h"

namespace fq::tmpl {
namespace {

// Checks three functions against tables of shell text. LexShell turns a command into Refs, each
// with its place, its word-start flag, its byte range and the names in it. Expansion gives the
// text that puts a variable into a place, and Refusal takes a value with a Ref and returns the
// reason it may not stand there, or an empty string. The one-letter constants are the places the
// tables list, in the order the references occur in the command.
constexpr Place U = Place::kUnquoted;
constexpr Place S = Place::kSingle;
constexpr Place D = Place::kDouble;
constexpr Place A = Place::kArithmetic;
constexpr Place C = Place::kComment;
constexpr Place E = Place::kEscaped;
constexpr Place Q = Place::kQuotedHeredoc;

// Keeps LexShell's order and one entry per reference, so comparing the vectors also catches a
// missed or surplus reference. An empty result means that no reference was found.
std::vector<Place> placesOf(const std::string& command) {
  std::vector<Place> got;
  for (const Ref& ref : LexShell(command)) {
    got.push_back(ref.place);
  }
  return got;
}

// A substitution starts fresh shell code, whatever quotes are open around it. In echo "$(echo
// ${{inputs.a}} "${{inputs.b}}")" the first reference is therefore unquoted despite the outer
// quotes, and the second is double-quoted by the inner pair.
TEST(LexShell, GivesEachReferenceThePlaceShReadsItIn) {
  struct Case {
    std::string command;
    std::vector<Place> want;
  };

  // A reference placed after a construct shows that the construct was closed at the right
  // character. In echo $(echo ")") '${{inputs.a}}' the quoted parenthesis must not end the
  // substitution; if it did, the next double quote would open a string and the result would be D
  // instead of S.
  const Case cases[] = {
      {"git log -n ${{inputs.a}}", {U}},
      {"echo '${{inputs.a}}'", {S}},
      {R"sh(echo "${{inputs.a}}")sh", {D}},
      {R"sh(echo "it's ${{inputs.a}}")sh", {D}},
      {R"sh(echo 'say "${{inputs.a}}"')sh", {S}},
      {R"sh(echo '${{inputs.a}}' "${{steps.s.outputs.o}}" ${{inputs.b}})sh",
       {S, D, U}},
      {"echo x'${{inputs.a}}'y${{inputs.b}}", {S, U}},
      {R"sh(echo "$${{inputs.a}}")sh", {D}},
      // Substitutions hold shell code of their own.
      {R"sh(echo "$(echo ${{inputs.a}} "${{inputs.b}}")")sh", {U, D}},
      {R"sh(echo "$(echo '${{inputs.a}}')" '${{inputs.b}}')sh", {S, S}},
      {"echo `echo '${{inputs.a}}'` '${{inputs.b}}'", {S, S}},
      {R"sh(echo "`echo ${{inputs.a}}`")sh", {U}},
      {R"sh(echo $(echo ")") '${{inputs.a}}')sh", {S}},
      {"echo $( (cd /; ls) ) '${{inputs.a}}'", {S}},
      {"echo $(case x in a) echo;; esac) '${{inputs.a}}'", {S}},
      {"echo $(case x in (a) echo;; esac) '${{inputs.a}}'", {S}},
      // Parameter expansions: a word takes the quoting around it.
      {R"sh(echo "${x:-${{inputs.a}}}" ${x:-${{inputs.b}}})sh", {D, U}},
      {R"sh(echo "${PREFIX:-Build #}${{inputs.a}}")sh", {D}},
      {R"sh(echo "${VAR:-Let's deploy}" '${{inputs.a}}')sh", {S}},
      {R"sh(echo "${#x}" '${{inputs.a}}')sh", {S}},
      {"echo ${x#${{inputs.a}}}", {U}},
      // Arithmetic evaluates what it holds.
      {"echo $(( ${{inputs.a}} + 1 )) '${{inputs.b}}'", {A, S}},
      {"echo $(( (${{inputs.a}}) * 2 )) ${{inputs.b}}", {A, U}},
      {R"sh(echo $(( "${{inputs.a}}" )))sh", {A}},
      {"echo $[ ${{inputs.a}} ]", {A}},
      {"(( ${{inputs.a}} > 1 )) && echo ${{inputs.b}}", {A, U}},
      {"echo ${x:${{inputs.a}}} ${x[${{inputs.b}}]}", {A, A}},
      {"echo $(( $(echo ${{inputs.a}}) ))", {U}},
      // After a backslash, and in comments.
      {R"sh(echo \'${{inputs.a}}')sh", {U}},
      {R"sh(echo \${{inputs.a}})sh", {E}},
      {R"sh(echo "\${{inputs.a}}")sh", {E}},
      {R"sh(echo "\x${{inputs.a}}")sh", {D}},
      {"true # '${{inputs.a}}'\necho '${{inputs.b}}'", {C, S}},
      {"echo a#'${{inputs.a}}'", {S}},
      {"echo ${{inputs.r}}#${{inputs.i}}", {U, U}},
      {"echo a \\\n# don't ${{inputs.a}}\necho '${{inputs.b}}'", {C, S}},
      {"echo a\\\n#x '${{inputs.a}}'", {S}},
      // Here-documents.
      {"cat <<EOF\n'${{inputs.a}}' \"${{inputs.b}}\"\nEOF\necho "
       "'${{inputs.c}}'",
       {D, D, S}},
      {"cat <<'EOF'\n${{inputs.a}}\nEOF\necho ${{inputs.b}}", {Q, U}},
      {"cat <<\"E\"OF; echo ${{inputs.a}}\n${{inputs.b}}\nEOF", {U, Q}},
      {"cat <<-EOF\n\t$(echo ${{inputs.a}})\n\tEOF\necho '${{inputs.b}}'",
       {U, S}},
      {"cat <<A <<'B'\n${{inputs.a}}\nA\n${{inputs.b}}\nB\n${{inputs.c}}",
       {D, Q, U}},
      {"cat <<EOF\n${{inputs.a}}", {D}},
      {"cat <<EOF\n\\${{inputs.a}}\nEOF", {E}},
      {"cat <<< '${{inputs.a}}'", {S}},
      // Not references at all.
      {"echo '${{ inputs.a }}'", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(placesOf(c.command), c.want);
  }
}

// Opening quotes and the openers of expansions and substitutions do not count as text of the word:
// "${{inputs.a}}" begins one, "x${{inputs.b}}" does not. The flag matters to Refusal, which turns
// down a leading "-" in U and S when it is set.
TEST(LexShell, MarksReferencesThatBeginAWord) {
  struct Case {
    std::string command;
    std::vector<bool> want;
  };

  const Case cases[] = {
      {"kill -TERM ${{inputs.a}}", {true}},
      {"rm ${{inputs.a}}.txt x${{inputs.b}}", {true, false}},
      {R"sh(git log "${{inputs.a}}" "x${{inputs.b}}")sh", {true, false}},
      {"echo '${{inputs.a}}' a='${{inputs.b}}'", {true, false}},
      {"echo ${x:-${{inputs.a}}} \"${x:-${{inputs.b}}}\"", {true, true}},
      {"echo $(${{inputs.a}}) `${{inputs.b}}`", {true, true}},
      {"X=${{inputs.a}} cmd --n=${{inputs.b}}", {false, false}},
      {"echo \"a ${{inputs.a}}\"", {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<bool> got;
    for (const Ref& ref : LexShell(c.command)) {
      got.push_back(ref.word_start);
    }
    EXPECT_EQ(got, c.want);
  }
}

// begin and end are byte offsets of a half-open range that includes the braces. For a step
// reference, step_id holds the step and name the output; for an input, name is the input. Two
// references that touch still give two entries.
TEST(LexShell, RecordsWhereEachReferenceIsAndWhatItNames) {
  const std::string command =
      "a ${{steps.s.outputs.o}}${{inputs.x}} ${{inputs.y}}";
  std::vector<Ref> refs = LexShell(command);
  // The checks below index refs, so a wrong count has to end the test here.
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_TRUE(refs[0].step);
  EXPECT_EQ(refs[0].step_id, "s");
  EXPECT_EQ(refs[0].name, "o");
  EXPECT_EQ(command.substr(refs[1].begin, refs[1].end - refs[1].begin),
            "${{inputs.x}}");
  EXPECT_FALSE(refs[1].step);
  EXPECT_EQ(refs[2].name, "y");
}

// Deep nesting and unclosed regions are read in one pass without recursion.
TEST(LexShell, TakesAnyNestingAndUnclosedText) {
  // Each round adds four openers and no closer, so 800000 regions are open when the reference
  // comes. A reader that called itself for each region could run out of stack.
  std::string deep;
  for (int i = 0; i < 200000; ++i) {
    deep += "$(\"${x:-`";
  }
  deep += "${{inputs.a}}";
  EXPECT_EQ(placesOf(deep).size(), 1u);
  // An opener left unclosed at the end of the text must neither hide the reference nor report it
  // twice. The count is checked here, not the place.
  for (const std::string open : {"'", "\"", "$(", "${", "$((", "`", "<<E\n"}) {
    SCOPED_TRACE(open);
    EXPECT_EQ(placesOf("echo " + open + "${{inputs.a}}").size(), 1u);
  }
}

// In single quotes the text closes the quote, adds the variable in double quotes and opens the
// quote again: 'a ${{inputs.a}} b' becomes 'a '"${FQ_INPUT_a}"' b', still one word. Unquoted
// places get double quotes of their own, while double quotes and arithmetic take the bare
// variable.
TEST(Expansion, GivesTheValueAsOneWordWithoutReadingIt) {
  EXPECT_EQ(Expansion("FQ_INPUT_a", U), "\"${FQ_INPUT_a}\"");
  EXPECT_EQ(Expansion("FQ_INPUT_a", D), "${FQ_INPUT_a}");
  EXPECT_EQ(Expansion("FQ_INPUT_a", S), "'\"${FQ_INPUT_a}\"'");
  EXPECT_EQ(Expansion("FQ_INPUT_a", A), "${FQ_INPUT_a}");
}

TEST(Refusal, RefusesWhatACommandCannotTakeWhereTheReferenceIs) {
  struct Case {
    std::string value;
    Place place;
    bool word_start;
    std::string want;  // empty: the value may stand there
  };

  // The NUL rows pass an explicit length, since a string built from the literal alone would end at
  // the NUL. The second of them shows that NUL is reported ahead of the integer rule. "-7" is
  // accepted in arithmetic even at a word start, where "-1" is refused when unquoted.
  const Case cases[] = {
      // Any text is data in code and in double quotes.
      {"1; touch /tmp/x; id", U, true, ""},
      {"$(id) `id` \"; id; \" * ~root {a,b}", U, false, ""},
      {"x\xff\u2028", D, true, ""},
      {"it's", D, false, ""},
      {"", U, true, ""},
      {"https://example.com/a?b=c&d=e#f", S, true, ""},
      // Options where a word begins, negative numbers too.
      {"-rf", U, true, R"(a leading "-")"},
      {"-1", U, true, R"(a leading "-")"},
      {"--help", S, true, R"(a leading "-")"},
      {"-rf", U, false, ""},
      {"-1", D, false, ""},
      // Inside single quotes, what another program's text must not hold.
      {"x'; id; echo '", S, false, R"("'")"},
      {"say \"hi\"", S, false, R"("\"")"},
      {"$HOME", S, false, R"("$")"},
      {"a\\", S, false, R"("\\")"},
      {"a\rb", S, false, R"("\r")"},
      {"a\nb", S, false, R"("\n")"},
      // Arithmetic takes decimal integers only.
      {"42", A, false, ""},
      {"-7", A, true, ""},
      {"a[$(touch x)]", A, false, "text that is not a decimal integer"},
      {"1.5", A, false, "text that is not a decimal integer"},
      {"", A, false, "text that is not a decimal integer"},
      // NUL nowhere.
      {std::string("a\0b", 3), D, false, "a NUL byte"},
      {std::string("1\0", 2), A, false, "a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Ref ref;
    ref.place = c.place;
    ref.word_start = c.word_start;
    EXPECT_EQ(Refusal(c.value, ref), c.want);
  }
}

}  // namespace
}  // namespace fq::tmpl
