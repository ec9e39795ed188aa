// Decoding nodes into a small record: text and boolean reading, collected
// error lines, duplicate keys, merge keys, aliases and their limits.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "yaml/yaml.h"

namespace fq::yaml {
namespace {

// A record with one field of each shape the decoder reads.
struct Rec {
  // A field that the decoder does not write keeps its default, so null and missing values both
  // show as empty text or false.
  std::string text;
  bool flag = false;
  std::map<std::string, std::string> map;
  std::vector<std::string> list;
};

// Mapping calls the function for the entries it reads, and the key selects the reader. A key with
// no branch is passed over, so its value is never examined. The type names are there for the error
// texts, which quote them after "into". Problems do not come back from these calls: the decoder
// gathers them until Finish.
void decodeRec(Decoder& d, const Node& n, Rec& r) {
  d.Mapping(n, "test.Rec", [&](const std::string& key, const Node& value, int) {
    if (key == "text") {
      d.String(value, r.text);
    } else if (key == "flag") {
      d.Bool(value, r.flag);
    } else if (key == "map") {
      d.Mapping(value, "map[string]string",
                [&](const std::string& k, const Node& v, int) {
                  std::string s;
                  // String returns false for null as well as for a refused value. The extra check
                  // keeps an entry whose value is null, with empty text.
                  if (d.String(v, s) || Decoder::IsNull(v)) {
                    r.map[k] = s;
                  }
                });
    } else if (key == "list") {
      d.Sequence(value, "[]string", [&](const Node& item) {
        std::string s;
        // Here a null item is dropped, because String returns false for it.
        if (d.String(item, s)) {
          r.list.push_back(s);
        }
      });
    }
  });
}

// "text=..;flag=..;map={k=v,..};list=[..]", or the error's text.
std::string decode(std::string_view text) {
  // Syntax errors end the work here, before a decoder exists. Problems of shape or type come from
  // Finish, once the whole tree has been read.
  Expected<Document> doc = Parse(text);
  if (!doc.ok()) {
    return doc.error().message();
  }
  Rec r;
  Decoder d;
  // A text without a document has no root and yields the default record.
  if (doc->root()) {
    decodeRec(d, *doc->root(), r);
  }
  Expected<void> done = d.Finish();
  if (!done.ok()) {
    return done.error().message();
  }
  std::string out =
      "text=" + r.text + ";flag=" + (r.flag ? "true" : "false") + ";map={";
  // std::map iterates in key order, so the output lists keys sorted and not as the document has
  // them.
  for (const auto& [k, v] : r.map) {
    out += k + "=" + v + ",";
  }
  out += "};list=[";
  for (const std::string& s : r.list) {
    out += s + ",";
  }
  return out + "]";
}

// From "text=42;flag=false;..." it takes the two characters between offset 5 and the ";flag=" at
// 7. Output that does not look like a record is an error text and is returned whole, so a
// comparison shows it.
std::string textOf(std::string_view doc) {
  std::string out = decode(doc);
  size_t end = out.find(";flag=");
  return out.rfind("text=", 0) == 0 && end != std::string::npos
             ? out.substr(5, end - 5)
             : out;
}

// In "text=;flag=true;..." the marker stands at 5 and the value runs from 11 up to the next
// semicolon at 15, which gives "true". An error text has no marker and comes back whole.
std::string flagOf(std::string_view doc) {
  std::string out = decode(doc);
  size_t at = out.find(";flag=");
  return at == std::string::npos
             ? out
             : out.substr(at + 6, out.find(';', at + 1) - at - 6);
}

// The heading and the indent of the first collected line. Further lines bring their own newline
// and two spaces. Errors that end the reading at once do not have this heading.
constexpr char kErrors[] = "yaml: unmarshal errors:\n  ";

TEST(DecoderString, TakesAnyScalarAsWritten) {
  struct Case {
    std::string yaml, text;
  };

  // The text is taken from the document and not from a parsed number, so 1.50 keeps its zero and
  // 0x1F its base. Null in its various spellings gives an empty string, and an alias gives the
  // text of its anchor.
  const Case cases[] = {
      {"text: 42", "42"},
      {"text: 1.50", "1.50"},
      {"text: 0x1F", "0x1F"},
      {"text: true", "true"},
      {"text: yes", "yes"},
      {"text: 2024-01-01", "2024-01-01"},
      {"text: 'it''s'", "it's"},
      {"text: \"tab\\there \\u00e9\"", "tab\there \xc3\xa9"},
      {"text: |\n  line one\n  line two\n", "line one\nline two\n"},
      {"text: >-\n  folded\n  text\n", "folded text"},
      {"text: !!str 42", "42"},
      {"text: !!float 3", "3"},
      {"text: !local value", "value"},
      {"text: ~", ""},
      {"text: null", ""},
      {"text:", ""},
      {"text: ''", ""},
      {"text: !!null", ""},
      {"a: &x shared\ntext: *x", "shared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(textOf(c.yaml), c.text);
  }
}

TEST(DecoderString, RefusesCollections) {
  EXPECT_EQ(
      decode("text: [a]"),
      std::string(kErrors) + "line 1: cannot unmarshal !!seq into string");
  EXPECT_EQ(
      decode("x: 1\ntext:\n  a: 1\n"),
      std::string(kErrors) + "line 3: cannot unmarshal !!map into string");
  EXPECT_EQ(
      decode("text: !!set {a}"),
      std::string(kErrors) + "line 1: cannot unmarshal !!set into string");
}

TEST(DecoderBool, AcceptsTheBooleanFormsOnly) {
  struct Case {
    std::string value, result;
  };

  const std::string into = "` into bool";
  // The words y, yes, on, n, no and off are accepted even in quotes, but true and false are not:
  // 'true' is a string and is refused. Only the listed capitalizations count, so yEs fails.
  // Numbers are not booleans, and null or an empty value leaves the field false.
  const Case cases[] = {
      {"true", "true"},
      {"True", "true"},
      {"TRUE", "true"},
      {"false", "false"},
      {"False", "false"},
      {"FALSE", "false"},
      {"y", "true"},
      {"Y", "true"},
      {"yes", "true"},
      {"Yes", "true"},
      {"YES", "true"},
      {"on", "true"},
      {"On", "true"},
      {"ON", "true"},
      {"'yes'", "true"},
      {"\"ON\"", "true"},
      {"n", "false"},
      {"N", "false"},
      {"no", "false"},
      {"No", "false"},
      {"NO", "false"},
      {"off", "false"},
      {"Off", "false"},
      {"OFF", "false"},
      {"'off'", "false"},
      {"!!bool True", "true"},
      {"!local yes", "true"},
      {"~", "false"},
      {"", "false"},
      {"tRUE",
       std::string(kErrors) + "line 1: cannot unmarshal !!str `tRUE" + into},
      {"yEs",
       std::string(kErrors) + "line 1: cannot unmarshal !!str `yEs" + into},
      {"'true'",
       std::string(kErrors) + "line 1: cannot unmarshal !!str `true" + into},
      {"!!str true",
       std::string(kErrors) + "line 1: cannot unmarshal !!str `true" + into},
      {"1", std::string(kErrors) + "line 1: cannot unmarshal !!int `1" + into},
      {"0", std::string(kErrors) + "line 1: cannot unmarshal !!int `0" + into},
      {"1.0",
       std::string(kErrors) + "line 1: cannot unmarshal !!float `1.0" + into},
      {"2024-01-01", std::string(kErrors) +
                         "line 1: cannot unmarshal !!timestamp `2024-01-01" +
                         into},
      {"maybe",
       std::string(kErrors) + "line 1: cannot unmarshal !!str `maybe" + into},
      {"!local maybe",
       std::string(kErrors) + "line 1: cannot unmarshal !local `maybe" + into},
      {"<<",
       std::string(kErrors) + "line 1: cannot unmarshal !!merge `<<" + into},
      {"[true]",
       std::string(kErrors) + "line 1: cannot unmarshal !!seq into bool"},
      {"{a: b}",
       std::string(kErrors) + "line 1: cannot unmarshal !!map into bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(flagOf("flag: " + c.value), c.result);
  }
}

TEST(DecoderMismatch, CutsValuesOfElevenCharactersOrMore) {
  struct Case {
    std::string value, shown;
  };

  // Up to ten characters are shown in full. From eleven on, seven are kept and "..." is added, so
  // abcdefghijk becomes abcdefg.... Characters are counted and not bytes: ten two-byte letters
  // stay whole, and eleven are cut after the seventh.
  const Case cases[] = {
      {"abcdefghij", "abcdefghij"},
      {"abcdefghijk", "abcdefg..."},
      {"'a b c d e f g h'", "a b c d..."},
      {"\"\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e"
       "9\"",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3"
       "\xa9\xc3\xa9"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3"
       "\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9..."},
      {"12345678901", "1234567..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The row made of digits alone resolves to an integer; the others are strings.
    std::string tag = c.value == "12345678901" ? "!!int" : "!!str";
    EXPECT_EQ(flagOf("flag: " + c.value),
              std::string(kErrors) + "line 1: cannot unmarshal " + tag + " `" +
                  c.shown + "` into bool");
  }
}

TEST(Decoder, CollectsErrorsInDocumentOrder) {
  EXPECT_EQ(decode("list:\n"
                   "  - ok\n"
                   "  - [nested]\n"
                   "text: {a: 1}\n"
                   "flag: perhaps\n"
                   "map: {k: [v]}\n"),
            std::string(kErrors) +
                "line 3: cannot unmarshal !!seq into string\n"
                "  line 4: cannot unmarshal !!map into string\n"
                "  line 5: cannot unmarshal !!str `perhaps` into bool\n"
                "  line 6: cannot unmarshal !!seq into string");
}

TEST(Decoder, ReportsDuplicateKeysAtEveryLevel) {
  struct Case {
    std::string yaml, error;
  };

  const Case cases[] = {
      {"text: a\ntext: b\n",
       "line 2: mapping key \"text\" already defined at line 1"},
      {"text: a\n'text': b\n",
       "line 2: mapping key \"text\" already defined at line 1"},
      {"map:\n  k: 1\n  \"k\": 2\n",
       "line 3: mapping key \"k\" already defined at line 2"},
      {"a: 1\nb: 2\na: 3\na: 4\n",
       "line 3: mapping key \"a\" already defined at line 1\n"
       "  line 4: mapping key \"a\" already defined at line 1"},
      {"b: 1\na: 1\na: 2\nb: 2\n",
       "line 3: mapping key \"a\" already defined at line 2\n"
       "  line 4: mapping key \"b\" already defined at line 1"},
      {"\"a\\tb\": 1\n\"a\\tb\": 2\n",
       "line 2: mapping key \"a\\tb\" already defined at line 1"},
      {"&k text: 1\n*k : 2\n",
       "line 2: mapping key \"text\" already defined at line 1"},
      {"text: {a: 1, a: 2}\n",
       "line 1: mapping key \"a\" already defined at line 1"},
      {"~: 1\n~: 2\n", "line 2: mapping key \"~\" already defined at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(decode(c.yaml), kErrors + c.error);
  }
}

TEST(Decoder, FindsDuplicatesInLargeMappings) {
  std::string yaml = "map:\n";
  for (int i = 0; i < 1000; ++i) {
    yaml += "  k" + std::to_string(i) + ": v\n";
  }
  yaml += "  k500: again\n";
  EXPECT_EQ(decode(yaml),
            std::string(kErrors) +
                "line 1002: mapping key \"k500\" already defined at line 502");
}

// Duplicates and types are checked when a value is read. Neither x nor y is a field of the record,
// so the repeated key and the bad boolean below them go unreported.
TEST(Decoder, LeavesValuesUnderUnreadKeysUnchecked) {
  EXPECT_EQ(decode("x: [{a: 1, a: 2}]\ny: {flag: maybe}\ntext: t\n"),
            "text=t;flag=false;map={};list=[]");
}

// A repeated key is one problem among others: the rest of its mapping, and
// the mappings inside it, are still read, and every line comes in document
// order.
TEST(Decoder, KeepsReadingAMappingWithDuplicateKeys) {
  struct Case {
    std::string yaml, error;
  };

  // In the first row the list under a is reported before the repeat of a, because the entries are
  // handled in their order. The second flag gives one line, for the repeat, and none for its
  // value.
  const Case cases[] = {
      {"map: {a: [1], a: 2}\nflag: no\nflag: maybe\n",
       "line 1: cannot unmarshal !!seq into string\n"
       "  line 1: mapping key \"a\" already defined at line 1\n"
       "  line 3: mapping key \"flag\" already defined at line 2"},
      {"map:\n  a: {}\n  b: x\n  a: y\n  c: [z]\n",
       "line 2: cannot unmarshal !!map into string\n"
       "  line 4: mapping key \"a\" already defined at line 2\n"
       "  line 5: cannot unmarshal !!seq into string"},
      {"text: a\nmap: {k: v, k: w}\nflag: maybe\ntext: b\ntext: c\n",
       "line 2: mapping key \"k\" already defined at line 2\n"
       "  line 3: cannot unmarshal !!str `maybe` into bool\n"
       "  line 4: mapping key \"text\" already defined at line 1\n"
       "  line 5: mapping key \"text\" already defined at line 1"},
      // The repeated entry itself is skipped: its value is not read.
      {"flag: yes\nflag: maybe\n",
       "line 2: mapping key \"flag\" already defined at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(decode(c.yaml), kErrors + c.error);
  }
}

// The sequence names the same mapping twice, yet its repeated key and its bad boolean are each
// reported once. The key "base" is not a field, so the errors come from the merge.
TEST(Decoder, ReportsTheRepeatsOfAMappingMergedTwiceOnce) {
  EXPECT_EQ(decode("base: &m {text: t, text: u, flag: maybe}\n"
                   "<<: [*m, *m]\n"),
            std::string(kErrors) +
                "line 1: mapping key \"text\" already defined at line 1\n"
                "  line 1: cannot unmarshal !!str `maybe` into bool");
}

// An entry whose key is null has no name to be stored under and is skipped without an error,
// whether written as "~" or as an empty "?" key.
TEST(Decoder, DropsNullKeysAndKeepsNullValues) {
  EXPECT_EQ(
      decode("map: {~: dropped, a: ~, b: '', c: 1}\n? \n: ignored\ntext: t\n"),
      "text=t;flag=false;map={a=,b=,c=1,};list=[]");
}

// The null item leaves no gap in the list, and a null in place of the list is an empty one. A
// single word is not taken as a list of one item.
TEST(Decoder, ReadsSequencesItemByItem) {
  EXPECT_EQ(decode("list: [a, ~, 'b', 3]"),
            "text=;flag=false;map={};list=[a,b,3,]");
  EXPECT_EQ(decode("list: ~"), "text=;flag=false;map={};list=[]");
  EXPECT_EQ(decode("list: word"),
            std::string(kErrors) +
                "line 1: cannot unmarshal !!str `word` into []string");
  EXPECT_EQ(
      decode("list: {a: 1}"),
      std::string(kErrors) + "line 1: cannot unmarshal !!map into []string");
}

// The root is read like a field of type test.Rec. A null root or an empty text is not a wrong
// shape and gives the defaults.
TEST(Decoder, RefusesDocumentsOfTheWrongShape) {
  EXPECT_EQ(decode("just text"),
            std::string(kErrors) +
                "line 1: cannot unmarshal !!str `just text` into test.Rec");
  EXPECT_EQ(decode("- a"), std::string(kErrors) +
                               "line 1: cannot unmarshal !!seq into test.Rec");
  EXPECT_EQ(decode("~"), "text=;flag=false;map={};list=[]");
  EXPECT_EQ(decode(""), "text=;flag=false;map={};list=[]");
}

TEST(Decoder, MergesMappingsUnderTheirOwnKeys) {
  struct Case {
    std::string yaml, result;
  };

  // A key of the mapping itself wins over a merged one wherever "<<" stands. In a sequence the
  // earlier mapping wins: text comes from a, and flag, which a lacks, from b. A merged mapping may
  // merge others in turn. The quoted '<<' is an ordinary key, while an explicit !!merge tag keeps
  // the merge meaning.
  const Case cases[] = {
      {"base: &b {text: merged, flag: yes}\n<<: *b\n",
       "text=merged;flag=true;map={};list=[]"},
      {"base: &b {text: merged, flag: yes}\n<<: *b\ntext: own\n",
       "text=own;flag=true;map={};list=[]"},
      {"base: &b {text: merged}\ntext: own\n<<: *b\n",
       "text=own;flag=false;map={};list=[]"},
      {"a: &a {text: first}\nb: &b {text: second, flag: on}\n<<: [*a, *b]\n",
       "text=first;flag=true;map={};list=[]"},
      {"<<: {text: inline}\n", "text=inline;flag=false;map={};list=[]"},
      {"a: &a {text: deep}\nb: &b {<<: *a, flag: y}\n<<: *b\n",
       "text=deep;flag=true;map={};list=[]"},
      {"m: &m {x: 1, y: 2}\nmap: {<<: *m, y: own, z: 3}\n",
       "text=;flag=false;map={x=1,y=own,z=3,};list=[]"},
      {"m: &m {x: 1, ~: 2}\nmap: {x: 5, <<: *m}\n",
       "text=;flag=false;map={x=5,};list=[]"},
      {"a: &a {text: t}\n<<: *a\ntext: own\n",
       "text=own;flag=false;map={};list=[]"},
      {"'<<': {text: quoted}\n", "text=;flag=false;map={};list=[]"},
      {"!!merge <<: {text: tagged}\n", "text=tagged;flag=false;map={};list=[]"},
      {"s: &s [{text: one}, {flag: yes}]\n<<: *s\n",
       "text=one;flag=true;map={};list=[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(decode(c.yaml), c.result);
  }
}

// Overriding a merged key is not a repeat. Inside the merged mapping the usual rules hold, so its
// own repeated key and its list under text are both reported.
TEST(Decoder, MergedKeysAreNotDuplicatesButMergedMappingsAreChecked) {
  EXPECT_EQ(decode("b: &b {text: m}\ntext: own\n<<: *b\n"),
            "text=own;flag=false;map={};list=[]");
  EXPECT_EQ(decode("<<: {text: a, text: b}\n"),
            std::string(kErrors) +
                "line 1: mapping key \"text\" already defined at line 1");
  EXPECT_EQ(
      decode("<<: {text: [x]}\n"),
      std::string(kErrors) + "line 1: cannot unmarshal !!seq into string");
}

TEST(Decoder, StopsAtProblemsThatEndTheReading) {
  struct Case {
    std::string yaml, error;
  };

  // Null is refused here too, although it is accepted as the value of a field. A sequence may hold
  // mappings but not another sequence.
  const std::string merge =
      "yaml: map merge requires map or sequence of maps as the value";
  // An explicit tag that the text does not satisfy ends the reading. This holds for !!bool yes as
  // well, although an untagged yes is read as true.
  const Case cases[] = {
      {"<<: 1\n", merge},
      {"<<: ~\n", merge},
      {"<<: [{text: a}, 1]\n", merge},
      {"<<: [[{text: a}]]\n", merge},
      {"a: &a [x]\n<<: *a\n", merge},
      {"flag: [x]\nm: &m {<<: *m}\n<<: *m\n",
       "yaml: anchor 'm' value contains itself"},
      {"text: !!int abc\n", "yaml: cannot decode !!str `abc` as a !!int"},
      {"flag: !!bool yes\n", "yaml: cannot decode !!str `yes` as a !!bool"},
      {"text: !!float 1.2.3\n",
       "yaml: cannot decode !!str `1.2.3` as a !!float"},
      {"text: !!timestamp 2024-02-30\n",
       "yaml: cannot decode !!str `2024-02-30` as a !!timestamp"},
      {"text: !!bool\n", "yaml: cannot decode !!null `` as a !!bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(decode(c.yaml), c.error);
  }
}

TEST(Decoder, BoundsAliasExpansion) {
  // Each level merges the one below nine times: 9^9 entries if expanded.
  std::string yaml =
      "m0: &m0 {a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8, i: 9}\n";
  // Each of the nine levels adds nine aliases, so the text holds just 81 in its sequences. It is
  // the expansion and not the size of the text that has to trip the limit.
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*m" + std::to_string(i - 1);
    yaml += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [";
    for (int j = 0; j < 9; ++j) {
      yaml += (j ? ", " : "") + prev;
    }
    yaml += "]}\n";
  }
  EXPECT_EQ(decode(yaml + "<<: *m9\n"),
            "yaml: document contains excessive aliasing");
  // The same anchors under keys that are never read cost nothing.
  EXPECT_EQ(decode(yaml + "text: fine\n"),
            "text=fine;flag=false;map={};list=[]");
}

TEST(Decoder, BoundsTextCopiedThroughAliases) {
  auto aliases = [](size_t text_size, int count) {
    std::string yaml = "s: &s " + std::string(text_size, 'x') + "\nmap: {";
    for (int i = 0; i < count; ++i) {
      yaml += (i ? ", k" : "k") + std::to_string(i) + ": *s";
    }
    return yaml + "}\n";
  };
  // A hundred aliases to 1 MiB would copy 100 MiB. Below, twenty aliases to 100 KiB copy about 2
  // MB and are allowed.
  EXPECT_EQ(decode(aliases(1 << 20, 100)),
            "yaml: document contains excessive aliasing");
  // A std::map sorts k10 before k2, the same order in which decode prints the entries.
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 20; ++i) {
    expected["k" + std::to_string(i)] = std::string(100 << 10, 'x');
  }
  std::string want = "text=;flag=false;map={";
  for (const auto& [k, v] : expected) {
    want += k + "=" + v + ",";
  }
  // The strings are about 2 MB long, so they are compared inside EXPECT_TRUE, which does not print
  // them on failure.
  EXPECT_TRUE(decode(aliases(100 << 10, 20)) == want + "};list=[]");
}

// Checking 20000 keys again for each of 20000 aliases would take 400 million steps. One line is
// expected for the whole list: a mapping with a repeated key, found where a string is wanted, is
// reported for the repeat and not for its kind.
TEST(Decoder, ChecksAnAliasedMappingForDuplicatesOnce) {
  std::string yaml = "m: &m {";
  for (int i = 0; i < 20000; ++i) {
    yaml += "k" + std::to_string(i) + ": 1, ";
  }
  yaml += "k0: 2}\nlist: [";
  for (int i = 0; i < 20000; ++i) {
    yaml += i ? ", *m" : "*m";
  }
  EXPECT_EQ(decode(yaml + "]\n"),
            std::string(kErrors) +
                "line 1: mapping key \"k0\" already defined at line 1");
}

TEST(Decoder, AllowsModerateAliasUse) {
  // One alias among 300 ordinary items is normal use and must stay below the limit on aliasing.
  std::string yaml = "s: &s {text: shared}\nlist:\n";
  for (int i = 0; i < 300; ++i) {
    yaml += "  - x\n";
  }
  yaml += "<<: *s\n";
  // "text=shared" is eleven characters long, which leaves the list out of the comparison.
  EXPECT_EQ(decode(yaml).substr(0, 11), "text=shared");
}

// Each mapping is shallow as written, so Parse accepts the text. The depth arises while decoding,
// as every merge leads to the one before it: m1999 exceeds the 1000 levels, and m100 reaches m0
// and its text.
TEST(Decoder, BoundsNestingReachedThroughAliases) {
  std::string yaml = "m0: &m0 {text: bottom}\n";
  for (int i = 1; i < 2000; ++i) {
    yaml += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: *m" +
            std::to_string(i - 1) + "}\n";
  }
  EXPECT_EQ(decode(yaml + "<<: *m1999\n"), "yaml: exceeded max depth of 1000");
  EXPECT_EQ(decode(yaml + "<<: *m100\n"),
            "text=bottom;flag=false;map={};list=[]");
}

}  // namespace
}  // namespace fq::yaml
