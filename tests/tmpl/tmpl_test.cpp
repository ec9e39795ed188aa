// Resolve: the two reference forms, the order of the passes and their errors.
#include "tmpl/tmpl.h"

#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace fq::tmpl {
namespace {

// Checks Resolve on a fixed set of inputs and step outputs, then compares FindRefsOfKind with RE2
// on generated text. Resolve works in two passes, step references first and input references
// second, over the result of the first. An input reference that arrives in a step output is
// therefore still replaced, while text that arrives from an input value is not read again.
class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest() {
    // The money value holds "$1" and a backslash, which a regex-style replacement would interpret.
    // The key "blank " ends in a space, because names are matched exactly as written.
    inputs_ = {{"env", "prod"},
               {"money", "$1 \\n $$"},
               {"nested", "${{inputs.env}}"},
               {"blank ", "spaced"},
               {"empty", ""}};
    // The context holds a pointer to the map, so inputs_ has to live as long as ctx_ is used.
    ctx_.inputs = &inputs_;
    ctx_.step_outputs["s1"] = {{"x", "one"},
                               {"b.c", "dotted"},
                               {"ref", "${{inputs.env}}"},
                               {"stepref", "${{steps.s1.outputs.x}}"},
                               {"padded", "  kept  "}};
    // A known step without outputs, so that a missing output can be told from a missing step.
    ctx_.step_outputs["none"] = {};
  }

  StringMap inputs_;
  Context ctx_;
};

TEST_F(ResolveTest, ReplacesReferences) {
  struct Case {
    std::string in, want;
  };

  // The ref output first becomes ${{inputs.env}} and then "prod". The stepref output yields a step
  // reference after the step pass is over, so it stays as text. Text that fits neither form is
  // kept without an error: a step id may not contain a dot, as in steps.a.b, but an output name
  // may, as in b.c.
  const Case cases[] = {
      {"", ""},
      {"no references here", "no references here"},
      {"${{inputs.env}}", "prod"},
      {"${{inputs.env}}-${{inputs.env}}", "prod-prod"},
      {"deploy to ${{inputs.env}} now", "deploy to prod now"},
      {"${{ inputs.env }}", "${{ inputs.env }}"},
      {"${{inputs.blank }}", "spaced"},
      {"${{Inputs.env}}", "${{Inputs.env}}"},
      {"${{inputs.}}", "${{inputs.}}"},
      {"${{input.env}}", "${{input.env}}"},
      {"${inputs.env}", "${inputs.env}"},
      {"${{inputs.empty}}", ""},
      {"${{inputs.money}}", "$1 \\n $$"},
      {"${{inputs.nested}}", "${{inputs.env}}"},
      {"${{steps.s1.outputs.x}}", "one"},
      {"${{steps.s1.outputs.b.c}}", "dotted"},
      {"${{steps.s1.outputs.padded}}", "  kept  "},
      {"${{steps.s1.outputs.ref}}", "prod"},
      {"${{steps.s1.outputs.stepref}}", "${{steps.s1.outputs.x}}"},
      {"${{steps.a.b.outputs.c}}", "${{steps.a.b.outputs.c}}"},
      {"${{steps.s1.outputs.}}", "${{steps.s1.outputs.}}"},
      {"${{steps..outputs.x}}", "${{steps..outputs.x}}"},
      {"$${{inputs.env}}}", "$prod}"},
      {"${{steps.s1.outputs.x}}/${{inputs.env}}", "one/prod"},
      {"héllo ${{inputs.env}} wörld", "héllo prod wörld"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Expected<std::string> got = Resolve(c.in, ctx_);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Rightmost means the last reference that fails, not the last one in the text: with inputs a and
// env, env resolves and a is reported. A failure in the step pass ends the work before inputs are
// looked up, so the row with inputs.missing names step s9.
TEST_F(ResolveTest, ReportsTheRightmostUnresolvedReferenceOfTheFailingPass) {
  struct Case {
    std::string in, error;
  };

  const Case cases[] = {
      {"${{inputs.missing}}", "unresolved input \"missing\""},
      {"${{inputs.a}} ${{inputs.b}}", "unresolved input \"b\""},
      {"${{inputs.a}} ${{inputs.env}}", "unresolved input \"a\""},
      {"${{steps.s9.outputs.x}}", "unresolved step reference \"s9\""},
      {"${{steps.s1.outputs.y}}", "unresolved output \"y\" on step \"s1\""},
      {"${{steps.none.outputs.y}}", "unresolved output \"y\" on step \"none\""},
      {"${{steps.s9.outputs.x}} ${{steps.s1.outputs.y}}",
       "unresolved output \"y\" on step \"s1\""},
      {"${{steps.s1.outputs.y}} ${{steps.s9.outputs.x}}",
       "unresolved step reference \"s9\""},
      {"${{steps.s1.outputs.x}} ${{inputs.missing}} ${{steps.s9.outputs.x}}",
       "unresolved step reference \"s9\""},
      {"${{steps.s1.outputs.missing\"q}}",
       "unresolved output \"missing\\\"q\" on step \"s1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Expected<std::string> got = Resolve(c.in, ctx_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().run_error(), nullptr);
  }
}

// The template itself names no input. The failure comes from the second pass, over text the first
// pass put in.
TEST_F(ResolveTest, ResolvesInputReferencesArrivingInStepOutputs) {
  ctx_.step_outputs["s2"] = {{"v", "${{inputs.absent}}"}};
  Expected<std::string> got = Resolve("${{steps.s2.outputs.v}}", ctx_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "unresolved input \"absent\"");
}

TEST(Resolve, WorksWithoutAnyValues) {
  StringMap none;
  Context ctx;
  ctx.inputs = &none;
  Expected<std::string> got = Resolve("plain ${{ not.a.ref }} text", ctx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "plain ${{ not.a.ref }} text");
}

// The bytes \xff, \xfe and \x80 do not form valid UTF-8 here. They must survive in the name, the
// value and the surrounding text alike.
TEST(Resolve, KeepsBytesThatAreNotUtf8) {
  StringMap inputs = {{"k\xff", "v\xfe"}};
  Context ctx;
  ctx.inputs = &inputs;
  Expected<std::string> got = Resolve("a\xff${{inputs.k\xff}}\x80", ctx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "a\xffv\xfe\x80");
}

// The scanner against the two reference patterns as regular expressions over
// bytes, on generated texts built from the pieces a reference is made of.
TEST(FindRefsOfKind, FindsWhatThePatternsMatch) {
  // With Latin-1 each byte is one character, so [^}] also matches \xff. In RE2's default UTF-8
  // mode such a byte would not match.
  const RE2::Options latin1 = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }();
  const RE2 step_re(R"(\$\{\{steps\.([^.}]+)\.outputs\.([^}]+)\}\})", latin1);
  const RE2 input_re(R"(\$\{\{inputs\.([^}]+)\}\})", latin1);
  // Whole references make matches frequent, and the loose pieces produce near misses such as an
  // unclosed or doubled opener.
  const char* pieces[] = {
      "${{",          "}}", "}",    ".",  "steps.", "outputs.",
      "inputs.",      "a",  "\xff", "\n", " ",      "${{steps.a.outputs.b}}",
      "${{inputs.c}}"};
  // The fixed seed gives the same texts on each run with the same standard library.
  std::mt19937 rng(13);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (int k = std::uniform_int_distribution<int>(0, 12)(rng); k > 0; --k) {
      text += pieces[std::uniform_int_distribution<size_t>(
          0, std::size(pieces) - 1)(rng)];
    }
    for (bool step : {true, false}) {
      std::string want;
      re2::StringPiece in(text);
      std::string first, second;
      // Consuming each match moves the input past it, so matches come from left to right without
      // overlap, which is the order the scanner has to give. The input pattern has one group,
      // stored in second, and first stays empty.
      while (step ? RE2::FindAndConsume(&in, step_re, &first, &second)
                  : RE2::FindAndConsume(&in, input_re, &second)) {
        want += (step ? first : "") + "|" + second + ";";
      }
      std::string got;
      for (const Ref& ref : FindRefsOfKind(text, step)) {
        got += ref.step_id + "|" + ref.name + ";";
        EXPECT_EQ(text.substr(ref.begin, 3), "${{");
      }
      ASSERT_EQ(got, want) << (step ? "steps in " : "inputs in ") << text;
    }
  }
}

}  // namespace
}  // namespace fq::tmpl
