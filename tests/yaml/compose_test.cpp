// Composing YAML texts into nodes: shapes, lines, tags, anchors, the first
// document only, syntax errors and hostile input.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "yaml/yaml.h"

namespace fq::yaml {
namespace {

// Parses short and very large texts with Parse and checks the node tree or the error message that
// comes back. The children of a mapping alternate between key and value, so the value of entry i
// stands at index 2i+1; an alias node points at the node it names. rootOf returns a reference into
// the caller's document, which therefore has to be kept in a variable while its nodes are used.
// ShortTag is tested on the same trees, giving the type of a node from its tag, style or text.
const Node& rootOf(const Expected<Document>& doc) {
  EXPECT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_NE(doc->root(), nullptr);
  return *doc->root();
}

// "<parsed>" marks success, so a text that is accepted by mistake shows up clearly in a comparison
// with an expected error.
std::string parseError(std::string_view text) {
  Expected<Document> doc = Parse(text);
  return doc.ok() ? "<parsed>" : doc.error().message();
}

TEST(Parse, ComposesMappingsSequencesAndScalarsWithLines) {
  Expected<Document> doc = Parse(
      "name: demo\n"
      "steps:\n"
      "  - id: a\n"
      "    run: |\n"
      "      echo hi\n"
      "  - [x, 'y']\n");
  const Node& root = rootOf(doc);
  ASSERT_EQ(root.kind, Kind::kMapping);
  ASSERT_EQ(root.children.size(), 4u);
  EXPECT_EQ(root.line, 1);
  EXPECT_EQ(root.children[0]->value, "name");
  EXPECT_EQ(root.children[1]->value, "demo");
  // Two entries make four children, and index 3 is the value of "steps".
  const Node& steps = *root.children[3];
  ASSERT_EQ(steps.kind, Kind::kSequence);
  // A block sequence begins at its first "-", so its line is 3 and not the 2 of its key.
  EXPECT_EQ(steps.line, 3);
  ASSERT_EQ(steps.children.size(), 2u);
  const Node& step = *steps.children[0];
  EXPECT_EQ(step.kind, Kind::kMapping);
  EXPECT_EQ(step.children[3]->value, "echo hi\n");
  // The line is that of the "|" sign, not of the text below it.
  EXPECT_EQ(step.children[3]->line, 4);
  // plain is false for block and quoted scalars, which keeps them from being read as numbers,
  // booleans or null by their text.
  EXPECT_FALSE(step.children[3]->plain);
  const Node& flow = *steps.children[1];
  EXPECT_EQ(flow.line, 6);
  EXPECT_TRUE(flow.children[0]->plain);
  EXPECT_FALSE(flow.children[1]->plain);
}

// Without content or a "---" marker there is no document: root() is null, and that is not an
// error. The marker alone opens a document whose root is a null node.
TEST(Parse, EmptyTextsHoldNoDocumentOrANullOne) {
  for (std::string_view text : {"", "   \n\n", "# only a comment\n"}) {
    SCOPED_TRACE(text);
    Expected<Document> doc = Parse(text);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->root(), nullptr);
  }
  Expected<Document> doc = Parse("---\n");
  const Node& root = rootOf(doc);
  EXPECT_TRUE(Decoder::IsNull(root));
}

TEST(Parse, ReadsOnlyTheFirstDocument) {
  struct Case {
    std::string text, first_key;
  };

  // What follows the first document is broken in most rows, yet Parse succeeds. The last row even
  // holds bytes that would be refused inside the first document.
  const Case cases[] = {
      {"a: 1\n---\nb: 2\n", "a"},
      {"a: 1\n---\nb: [unclosed\n", "a"},
      {"a: 1\n---\nb: 1\n  c: : :\n", "a"},
      {"--- \na: 1\n...\n%BAD directive\n", "a"},
      {"a: 1\n...\n\"never closed\n", "a"},
      {"a: 1\n---\nb: \x01 \xff\n", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Expected<Document> doc = Parse(c.text);
    const Node& root = rootOf(doc);
    ASSERT_EQ(root.kind, Kind::kMapping);
    EXPECT_EQ(root.children[0]->value, c.first_key);
  }
}

TEST(Parse, AliasesPointAtTheLatestAnchorOfTheirName) {
  Expected<Document> doc = Parse("a: &x one\nb: *x\nc: &x two\nd: *x\n");
  const Node& root = rootOf(doc);
  const Node& b = *root.children[3];
  const Node& d = *root.children[7];
  ASSERT_EQ(b.kind, Kind::kAlias);
  EXPECT_EQ(b.value, "x");
  // Comparing pointers shows that the alias refers to the anchored node itself and not to a copy.
  EXPECT_EQ(b.alias, root.children[1]);
  EXPECT_EQ(b.line, 2);
  EXPECT_EQ(d.alias, root.children[5]);
}

// A tag written out in full comes back in the "!!" form, and a local tag keeps its single "!". The
// tag is kept even where the style disagrees with it, as in !!int '7'.
TEST(Parse, KeepsExplicitTagsInShortForm) {
  struct Case {
    std::string text, tag;
  };

  const Case cases[] = {
      {"!!str 42", "!!str"},
      {"!!int '7'", "!!int"},
      {"!<tag:yaml.org,2002:bool> yes", "!!bool"},
      {"!local x", "!local"},
      {"!!map {a: 1}", "!!map"},
      {"! 42", ""},  // the non-specific tag counts as none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Expected<Document> doc = Parse(c.text);
    EXPECT_EQ(rootOf(doc).explicit_tag, c.tag);
  }
}

TEST(ShortTag, ResolvesPlainScalarsByTheirText) {
  struct Case {
    std::string text, tag;
  };

  // Integers reach up to 18446744073709551615, the largest unsigned 64-bit value; one more turns
  // into !!float. A hexadecimal number that is too large becomes !!str instead, as does 1e400,
  // which exceeds a double. 09 is no octal number but still reads as a float. Dates are checked
  // against the calendar, so February 29 is a timestamp in 2024 and plain text in 2023.
  const Case cases[] = {
      {"~", "!!null"},
      {"null", "!!null"},
      {"Null", "!!null"},
      {"NULL", "!!null"},
      {"nULL", "!!str"},
      {"true", "!!bool"},
      {"False", "!!bool"},
      {"TRUE", "!!bool"},
      {"yes", "!!str"},
      {"on", "!!str"},
      {"42", "!!int"},
      {"-17", "!!int"},
      {"+3", "!!int"},
      {"0x1F", "!!int"},
      {"0o17", "!!int"},
      {"0b101", "!!int"},
      {"0755", "!!int"},
      {"1_000", "!!int"},
      {"9223372036854775807", "!!int"},
      {"-9223372036854775808", "!!int"},
      {"18446744073709551615", "!!int"},
      {"18446744073709551616", "!!float"},
      {"0x10000000000000000", "!!str"},
      {"09", "!!float"},
      {"0x", "!!str"},
      {"1.50", "!!float"},
      {".5", "!!float"},
      {"1e3", "!!float"},
      {"-2.5E-3", "!!float"},
      {"1.", "!!float"},
      {"1e400", "!!str"},
      {".inf", "!!float"},
      {"-.Inf", "!!float"},
      {".NaN", "!!float"},
      {".", "!!str"},
      {"+", "!!str"},
      {"2024-01-01", "!!timestamp"},
      {"2024-1-5", "!!timestamp"},
      {"2024-02-29", "!!timestamp"},
      {"2023-02-29", "!!str"},
      {"2024-13-01", "!!str"},
      {"2024-01-01T10:20:30Z", "!!timestamp"},
      {"2001-12-14t21:59:43.10-05:00", "!!timestamp"},
      {"2001-12-14 21:59:43.10", "!!timestamp"},
      {"2001-12-14 21:59:43.10 -5", "!!str"},
      {"2001-12-14T21:59:43", "!!str"},
      {"20240-01-01", "!!str"},
      {"<<", "!!merge"},
      {"hello world", "!!str"},
      {"1.2.3", "!!str"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Expected<Document> doc = Parse("- " + c.text + "\n");
    const Node& item = *rootOf(doc).children[0];
    EXPECT_EQ(ShortTag(item), c.tag);
  }
}

// Text decides the type of plain scalars alone: quotes or a block style make 42 a string. An
// explicit tag wins over both, and an anchor changes nothing.
TEST(ShortTag, FollowsStyleKindAndExplicitTags) {
  struct Case {
    std::string text, tag;
  };

  const Case cases[] = {
      {"'42'", "!!str"},      {"\"true\"", "!!str"}, {"'<<'", "!!str"},
      {"|\n  42\n", "!!str"}, {"{a: 1}", "!!map"},   {"[1]", "!!seq"},
      {"!!str 42", "!!str"},  {"!x 42", "!x"},       {"!!float 1", "!!float"},
      {"&a 42", "!!int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Expected<Document> doc = Parse(c.text);
    EXPECT_EQ(ShortTag(rootOf(doc)), c.tag);
  }
  // An alias has the tag of the node it points at.
  Expected<Document> doc = Parse("- &a 2024-01-01\n- *a\n");
  EXPECT_EQ(ShortTag(*rootOf(doc).children[1]), "!!timestamp");
}

TEST(Parse, ReportsSyntaxErrorsWithTheirLine) {
  struct Case {
    std::string text, error;
  };

  const Case cases[] = {
      {"a: b: c\n",
       "yaml: line 1: mapping values are not allowed in this context"},
      {"x: 1\n y: 2\n",
       "yaml: line 2: mapping values are not allowed in this context"},
      {"steps:\n  - id: a\n   run: b\n",
       "yaml: line 3: did not find expected '-' indicator"},
      {"a:\n  b: 1\n c: 2\n", "yaml: line 3: did not find expected key"},
      {"a: [1, 2\nb: 3\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"a: 1\nb: \"never\nclosed\n",
       "yaml: line 2: found unexpected end of stream"},
      {"\t- x\n", "yaml: line 1: found character that cannot start any token"},
      {"a: *\n",
       "yaml: line 1: did not find expected alphabetic or numeric character"},
      {"a: 1\nb: *missing\n", "yaml: unknown anchor 'missing' referenced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseError(c.text), c.error);
  }
}

TEST(Parse, RejectsBytesThatAreNotText) {
  struct Case {
    std::string text, error;
  };

  // The explicit length of 7 keeps the NUL and what follows it in the string. \xc3 announces a
  // second byte that the newline is not, and \xed\xa0\x80 encodes a surrogate, which UTF-8 does
  // not allow. These messages carry no line.
  const Case cases[] = {
      {std::string("a: b\0c\n", 7), "yaml: control characters are not allowed"},
      {"a: \x01\n", "yaml: control characters are not allowed"},
      {"a: \xff\xfe\n", "yaml: invalid leading UTF-8 octet"},
      {"a: \xc3\n", "yaml: invalid trailing UTF-8 octet"},
      {"a: \xed\xa0\x80\n", "yaml: invalid Unicode character"},
      {"# \x02 even in a comment\n",
       "yaml: control characters are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseError(c.text), c.error);
  }
}

TEST(Parse, RefusesNestingBeyondTheLimit) {
  const int n = 100000;

  struct Case {
    std::string name, text;
  };

  std::string block;
  for (int i = 0; i < n; ++i) {
    block += "- ";
  }
  const Case cases[] = {
      {"flow sequences", std::string(n, '[') + std::string(n, ']')},
      {"flow mappings",
       [&] {
         // These mappings are left unclosed. The depth limit must be reported before the missing
         // ends are noticed.
         std::string s;
         for (int i = 0; i < n; ++i) {
           s += "{a: ";
         }
         return s;
       }()},
      {"block sequences", block + "x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseError(c.text), "yaml: line 1: exceeded max depth of 1000");
  }
}

// The limit counts flow and block levels together. The brackets alone just fit, and the mapping
// and the sequence put around them push the same text over it.
TEST(Parse, AcceptsNestingUpToTheLimit) {
  std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_EQ(parseError(deep), "<parsed>");
  std::string deeper = "a:\n- " + deep;
  EXPECT_EQ(parseError(deeper), "yaml: line 2: exceeded max depth of 1000");
}

TEST(Parse, FailsOnGarbageWithoutCrashing) {
  // Deterministic pseudo-random bytes: every run sees the same inputs.
  unsigned state = 12345;
  // Unsigned arithmetic wraps, so the overflow is well defined. The shift takes higher bits
  // because the low bits of such a generator repeat after short periods.
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return static_cast<char>(state >> 16);
  };
  for (int round = 0; round < 200; ++round) {
    std::string text(1 + round * 7, '\0');
    for (char& c : text) {
      c = next();
    }
    Expected<Document> doc = Parse(text);
    // Random text may happen to parse, so success is accepted too. An error has to begin with
    // "yaml: ", which rfind at position 0 tests.
    if (!doc.ok()) {
      EXPECT_EQ(doc.error().message().rfind("yaml: ", 0), 0u)
          << doc.error().message();
    }
  }
}

TEST(Parse, StopsEarlyInAHundredMegabytesOfGarbage) {
  // The very first byte is already forbidden, so the answer does not depend on the other
  // 104857599.
  std::string text(100 << 20, '\x01');
  EXPECT_EQ(parseError(text), "yaml: control characters are not allowed");
}

TEST(Parse, ReadsAPlainTextOfManyMegabytes) {
  std::string text = "a: " + std::string(20 << 20, 'x') + "\n";
  Expected<Document> doc = Parse(text);
  // Comparing sizes keeps 20 MiB of text out of a failure message.
  EXPECT_EQ(rootOf(doc).children[1]->value.size(), 20u << 20);
}

}  // namespace
}  // namespace fq::yaml
