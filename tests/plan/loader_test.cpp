// Loading plans: the records read from YAML, every reading rule's outcome
// as exact text, file errors, and input meant to break the loader.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plan/plan.h"
#include "support/temp_dir.h"

namespace fq::plan {
namespace {

// Ends with a newline and two spaces, the indent of the first listed error. A test expecting
// several errors must write "\n  " before each further one itself.
constexpr char kErrors[] = "parsing YAML: yaml: unmarshal errors:\n  ";

// Gives a load one comparable string: the error message, or "<loaded>" on success. That marker
// lets a table mix texts that must fail with texts that must load.
std::string loadError(std::string_view text) {
  Expected<Plan> p = Load(text);
  return p.ok() ? "<loaded>" : p.error().message();
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so don't
// compile in a function that returns a Plan. A failed load is recorded and yields an empty Plan,
// so the test carries on with no steps or inputs.
Plan mustLoad(std::string_view text) {
  Expected<Plan> p = Load(text);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? *p : Plan{};
}

TEST(Load, ReadsEveryFieldOfAPlan) {
  Plan p = mustLoad(R"(
name: deploy
description: Ships the build
inputs:
  env:
    required: true
    description: Target
    default: staging
  token:
steps:
  - id: build
    name: Build it
    run: make ${{inputs.env}}
    outputs:
      out: stdout
    destructive: false
  - id: save
    action: file.write
    with:
      path: out.txt
      content: ${{steps.build.outputs.out}}
    destructive: yes
  - id: call
    http:
      url: http://127.0.0.1:9/x
      method: POST
      headers: {Accept: text/plain}
      body: hi
)");
  EXPECT_EQ(p.name, "deploy");
  EXPECT_EQ(p.description, "Ships the build");
  // Counted before the lookups below, because operator[] on a standard map adds a missing key and
  // would change the size being checked.
  ASSERT_EQ(p.inputs.size(), 2u);
  EXPECT_TRUE(p.inputs["env"].required);
  EXPECT_EQ(p.inputs["env"].description, "Target");
  EXPECT_EQ(p.inputs["env"].default_value, "staging");
  // "token:" has a null value, yet the input is kept with default fields. Only a null key drops an
  // entry, as DropsNullStepsAndNullKeys shows.
  EXPECT_FALSE(p.inputs["token"].required);
  EXPECT_EQ(p.inputs["token"].default_value, "");
  // Must stop the test on failure: the references below index steps 0 to 2.
  ASSERT_EQ(p.steps.size(), 3u);
  const Step& build = p.steps[0];
  EXPECT_EQ(build.id, "build");
  // A step's YAML key "name" lands in the field description, while a plan has separate keys for
  // name and description.
  EXPECT_EQ(build.description, "Build it");
  // Loading leaves ${{...}} expressions as plain text, here and in the parameters of the second
  // step.
  EXPECT_EQ(build.run, "make ${{inputs.env}}");
  ASSERT_TRUE(build.outputs.has_value());
  EXPECT_EQ(*build.outputs, (StringMap{{"out", "stdout"}}));
  EXPECT_FALSE(build.destructive);
  EXPECT_FALSE(build.http.has_value());
  const Step& save = p.steps[1];
  EXPECT_EQ(save.action, "file.write");
  // The YAML key "with" fills the field params.
  EXPECT_EQ(save.params,
            (StringMap{{"path", "out.txt"},
                       {"content", "${{steps.build.outputs.out}}"}}));
  EXPECT_TRUE(save.destructive);
  EXPECT_FALSE(save.outputs.has_value());
  const Step& call = p.steps[2];
  ASSERT_TRUE(call.http.has_value());
  EXPECT_EQ(call.http->url, "http://127.0.0.1:9/x");
  EXPECT_EQ(call.http->method, "POST");
  EXPECT_EQ(call.http->headers, (StringMap{{"Accept", "text/plain"}}));
  EXPECT_EQ(call.http->body, "hi");
}

// String fields take the scalar's source text, not its typed value: 1.50 keeps its trailing zero,
// 0x1F does not become 31, and a date or boolean word stays as typed. A null value becomes an
// empty string, but its key stays in the map.
TEST(Load, KeepsScalarsAsWritten) {
  Plan p = mustLoad(
      "name: 2024-01-01\n"
      "steps:\n"
      "  - id: 42\n"
      "    run: true\n"
      "    with: {count: 3, ratio: 1.50, mask: 0x1F, flag: yes, none: ~, "
      "empty: '', date: "
      "2024-01-01}\n"
      "    outputs: {n: null}\n");
  EXPECT_EQ(p.name, "2024-01-01");
  EXPECT_EQ(p.steps[0].id, "42");
  EXPECT_EQ(p.steps[0].run, "true");
  EXPECT_EQ(p.steps[0].params, (StringMap{{"count", "3"},
                                          {"ratio", "1.50"},
                                          {"mask", "0x1F"},
                                          {"flag", "yes"},
                                          {"none", ""},
                                          {"empty", ""},
                                          {"date", "2024-01-01"}}));
  EXPECT_EQ(*p.steps[0].outputs, (StringMap{{"n", ""}}));
}

// Quoted 'Y' and "ON" count as booleans, but quoting does matter for the main words:
// ReportsTypeMismatches expects "true" in double quotes to be refused as a !!str. Null and an
// empty value leave the field false.
TEST(Load, ReadsTheBooleanForms) {
  struct Case {
    std::string value;
    bool destructive;
  };

  const Case cases[] = {{"true", true},   {"True", true},   {"TRUE", true},
                        {"yes", true},    {"on", true},     {"'Y'", true},
                        {"\"ON\"", true}, {"false", false}, {"FALSE", false},
                        {"no", false},    {"Off", false},   {"'n'", false},
                        {"~", false},     {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Places the same value twice, once in a block mapping and once inside a flow mapping, so both
    // syntaxes must read it alike. For the empty value the second becomes {required: }, which is
    // null.
    Plan p = mustLoad(
        "name: x\nsteps:\n  - id: a\n    run: b\n    destructive: " + c.value +
        "\ninputs: {i: {required: " + c.value + "}}\n");
    EXPECT_EQ(p.steps[0].destructive, c.destructive);
    EXPECT_EQ(p.inputs["i"].required, c.destructive);
  }
}

// Absent and empty are different results for http and outputs. An empty mapping {} gives a present
// but empty value; a null value, written as nothing or as ~, gives the same result as leaving the
// key out.
TEST(Load, TellsAbsentMapsAndRequestsFromEmptyOnes) {
  Plan p = mustLoad(
      "name: x\n"
      "steps:\n"
      "  - {id: a, http: {}, outputs: {}}\n"
      "  - {id: b, http: , outputs: ~}\n"
      "  - {id: c, run: x}\n");
  ASSERT_TRUE(p.steps[0].http.has_value());
  EXPECT_EQ(p.steps[0].http->url, "");
  ASSERT_TRUE(p.steps[0].outputs.has_value());
  EXPECT_TRUE(p.steps[0].outputs->empty());
  EXPECT_FALSE(p.steps[1].http.has_value());
  EXPECT_FALSE(p.steps[1].outputs.has_value());
  EXPECT_FALSE(p.steps[2].http.has_value());
  EXPECT_FALSE(p.steps[2].outputs.has_value());
}

// Null list items vanish, so the four items here become two steps and later steps move up. An
// entry whose key is null is dropped along with its value, even when that value is a full mapping.
TEST(Load, DropsNullStepsAndNullKeys) {
  Plan p = mustLoad(
      "name: x\n"
      "steps:\n"
      "  -\n"
      "  - id: first\n"
      "    run: a\n"
      "    with: {~: gone, k: v}\n"
      "  - ~\n"
      "  - id: second\n"
      "    run: b\n"
      "inputs: {~: {required: true}, kept: }\n");
  ASSERT_EQ(p.steps.size(), 2u);
  EXPECT_EQ(p.steps[0].id, "first");
  EXPECT_EQ(p.steps[0].params, (StringMap{{"k", "v"}}));
  EXPECT_EQ(p.steps[1].id, "second");
  // Only "kept" remains. Its value is null, which still makes an input with default fields.
  ASSERT_EQ(p.inputs.size(), 1u);
  EXPECT_FALSE(p.inputs["kept"].required);
}

// Field names match by exact case, so "Steps" and "Run" neither set a field nor clash with "steps"
// and "run". The value under an unknown key is not checked against any type, which is why the
// nested list in http_extra raises no error.
TEST(Load, IgnoresKeysThatNameNoField) {
  Plan p = mustLoad(
      "version: 3\n"
      "name: x\n"
      "Steps: ignored\n"
      "steps:\n"
      "  - id: a\n"
      "    run: b\n"
      "    timeout: 30s\n"
      "    Run: ignored\n"
      "    http_extra: {a: [1, 2]}\n"
      "inputs:\n"
      "  i: {type: number, required: no}\n");
  EXPECT_EQ(p.steps[0].run, "b");
  EXPECT_FALSE(p.inputs["i"].required);
}

// The second document has an unclosed list, which would be a syntax error if it were parsed.
// Loading succeeds only because reading stops at the "---" line.
TEST(Load, ReadsOnlyTheFirstDocument) {
  Plan p = mustLoad(
      "name: first\n"
      "steps: [{id: a, run: b}]\n"
      "---\n"
      "name: second\n"
      "steps: [unclosed\n");
  EXPECT_EQ(p.name, "first");
}

// Anchors may sit under top-level keys that name no field: "defaults" and "common" are ignored as
// plan keys, but their contents can still be aliased or merged into steps.
TEST(Load, UsesAnchorsAliasesAndMergeKeys) {
  Plan p = mustLoad(R"(
defaults: &defaults
  destructive: true
  with: {mode: fast}
common: &common {Accept: json}
name: merged
steps:
  - <<: *defaults
    id: a
    run: x
  - <<: [{run: from-first}, {run: from-second, id: b}]
  - <<: *defaults
    id: c
    action: env.get
    destructive: false
    with: {name: HOME}
  - id: d
    http:
      url: &u http://127.0.0.1:1/
      headers: *common
      body: *u
)");
  ASSERT_EQ(p.steps.size(), 4u);
  EXPECT_TRUE(p.steps[0].destructive);
  EXPECT_EQ(p.steps[0].params, (StringMap{{"mode", "fast"}}));
  EXPECT_EQ(p.steps[1].id, "b");
  // Both merged mappings define run and the earlier one in the list wins. The id exists only in
  // the second, so it still comes through.
  EXPECT_EQ(p.steps[1].run, "from-first");
  // The step's own keys beat the merged ones. The merge is shallow: the step's "with" replaces the
  // default one entirely, so mode: fast does not appear beside name: HOME.
  EXPECT_FALSE(p.steps[2].destructive);
  EXPECT_EQ(p.steps[2].params, (StringMap{{"name", "HOME"}}));
  EXPECT_EQ(p.steps[3].http->headers, (StringMap{{"Accept", "json"}}));
  EXPECT_EQ(p.steps[3].http->body, "http://127.0.0.1:1/");
}

// When both are missing, the missing steps are reported, as with the text that holds only a
// description. Steps are counted after null items are dropped, so [~, ~] counts as none. An empty
// step {} does count, and loads with no id and nothing to run.
TEST(Load, ChecksForStepsBeforeTheName) {
  struct Case {
    std::string text, error;
  };

  const Case cases[] = {
      {"", "plan has no steps"},
      {"\n\n   \n", "plan has no steps"},
      {"# just a comment\n# and another\n", "plan has no steps"},
      {"~\n", "plan has no steps"},
      {"---\n", "plan has no steps"},
      {"description: nothing else\n", "plan has no steps"},
      {"name: x\n", "plan has no steps"},
      {"name: x\nsteps: []\n", "plan has no steps"},
      {"name: x\nsteps:\n", "plan has no steps"},
      {"name: x\nsteps: [~, ~]\n", "plan has no steps"},
      {"steps: [{id: a, run: b}]\n", "plan has no name"},
      {"name: ~\nsteps: [{id: a, run: b}]\n", "plan has no name"},
      {"name: ''\nsteps: [{id: a, run: b}]\n", "plan has no name"},
      {"Name: x\nsteps: [{id: a, run: b}]\n", "plan has no name"},
      {"name: x\nsteps: [{}]\n", "<loaded>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(loadError(c.text), c.error);
  }
}

TEST(Load, ReportsTypeMismatches) {
  struct Case {
    std::string text, error;
  };

  const Case cases[] = {
      {"name: x\nsteps:\n  - id: a\n    destructive: maybe\n",
       "line 4: cannot unmarshal !!str `maybe` into bool"},
      {"name: x\nsteps:\n  - id: a\n    destructive: 1\n",
       "line 4: cannot unmarshal !!int `1` into bool"},
      {"name: x\nsteps:\n  - id: a\n    destructive: \"true\"\n",
       "line 4: cannot unmarshal !!str `true` into bool"},
      {"name: x\nsteps:\n  - id: a\n    destructive: 2024-01-01\n",
       "line 4: cannot unmarshal !!timestamp `2024-01-01` into bool"},
      {"name: x\nsteps:\n  - id: a\n    destructive: definitely not\n",
       "line 4: cannot unmarshal !!str `definit...` into bool"},
      {"name: x\ninputs:\n  a:\n    required: 0.5\nsteps: [{id: a}]\n",
       "line 4: cannot unmarshal !!float `0.5` into bool"},
      {"name: x\n\n\n\n\nsteps:\n  - id: a\n    with:\n      k: [1, 2]\n",
       "line 9: cannot unmarshal !!seq into string"},
      {"name: x\nsteps:\n  - id: a\n    with:\n      k:\n        nested: map\n",
       "line 6: cannot unmarshal !!map into string"},
      {"name: [x]\nsteps: [{id: a}]\n",
       "line 1: cannot unmarshal !!seq into string"},
      {"name: x\nsteps: {id: a}\n",
       "line 2: cannot unmarshal !!map into []plan.Step"},
      {"name: x\nsteps: run this\n",
       "line 2: cannot unmarshal !!str `run this` into []plan.Step"},
      {"name: x\nsteps:\n  - echo hi\n",
       "line 3: cannot unmarshal !!str `echo hi` into plan.Step"},
      {"name: x\nsteps:\n  - [a]\n",
       "line 3: cannot unmarshal !!seq into plan.Step"},
      {"name: x\nsteps:\n  - id: a\n    with: just text\n",
       "line 4: cannot unmarshal !!str `just text` into map[string]string"},
      {"name: x\nsteps:\n  - id: a\n    outputs: [out]\n",
       "line 4: cannot unmarshal !!seq into map[string]string"},
      {"name: x\nsteps:\n  - id: a\n    http: http://127.0.0.1/\n",
       "line 4: cannot unmarshal !!str `http://...` into plan.HTTPRequest"},
      {"name: x\nsteps:\n  - id: a\n    http: {url: u, headers: [a]}\n",
       "line 4: cannot unmarshal !!seq into map[string]string"},
      {"name: x\ninputs: [a, b]\nsteps: [{id: a}]\n",
       "line 2: cannot unmarshal !!seq into map[string]plan.Input"},
      {"name: x\ninputs:\n  a: required\nsteps: [{id: a}]\n",
       "line 3: cannot unmarshal !!str `required` into plan.Input"},
      {"- name: x\n", "line 1: cannot unmarshal !!seq into plan.Plan"},
      {"a plan\n", "line 1: cannot unmarshal !!str `a plan` into plan.Plan"},
      {"name: x\nsteps:\n  - id: a\n    {k: v}: 1\n",
       "line 4: cannot unmarshal !!map into string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(loadError(c.text), kErrors + c.error);
  }
}

// The message gives the line of the repeated key, then that of the first one. Keys are compared by
// value, so "run" in quotes repeats a plain run. The check also covers free-form maps and keys
// that name no field.
TEST(Load, ReportsDuplicateKeysAtEveryLevel) {
  struct Case {
    std::string text, error;
  };

  // In the last case the document spells the key with escapes. The message prints the accented
  // letter as its two UTF-8 bytes, but escapes the newline again so that the message stays on one
  // line. That document has neither steps nor a name, so these errors take precedence over both
  // checks.
  const Case cases[] = {
      {"name: x\nname: y\nsteps: [{id: a}]\n",
       "line 2: mapping key \"name\" already defined at line 1"},
      {"name: x\nsteps:\n  - id: a\n    run: one\n    run: two\n",
       "line 5: mapping key \"run\" already defined at line 4"},
      {"name: x\nsteps:\n  - id: a\n    run: one\n    \"run\": two\n",
       "line 5: mapping key \"run\" already defined at line 4"},
      {"name: x\ninputs:\n  env: {}\n  env: {}\nsteps: [{id: a}]\n",
       "line 4: mapping key \"env\" already defined at line 3"},
      {"name: x\nsteps:\n  - id: a\n    with: {k: 1, k: 2}\n",
       "line 4: mapping key \"k\" already defined at line 4"},
      {"name: x\nsteps:\n  - id: a\n    outputs:\n      o: stdout\n      o: "
       "stderr\n",
       "line 6: mapping key \"o\" already defined at line 5"},
      {"name: x\nsteps:\n  - id: a\n    http:\n      url: u\n      headers: "
       "{A: 1, A: 2}\n",
       "line 6: mapping key \"A\" already defined at line 6"},
      {"name: x\nsteps:\n  - id: a\n    http: {url: u, url: v}\n",
       "line 4: mapping key \"url\" already defined at line 4"},
      {"name: x\ninputs:\n  e: {required: true, required: false}\nsteps: [{id: "
       "a}]\n",
       "line 3: mapping key \"required\" already defined at line 3"},
      {"\"na\\u00efve\\n\": 1\n\"na\\u00efve\\n\": 2\n",
       "line 2: mapping key \"na\xc3\xafve\\n\" already defined at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(loadError(c.text), kErrors + c.error);
  }
}

TEST(Load, CollectsAllErrorsInDocumentOrder) {
  EXPECT_EQ(loadError("name: [x]\n"
                      "steps:\n"
                      "  - id: a\n"
                      "    run: one\n"
                      "    run: two\n"
                      "  - id: b\n"
                      "    destructive: 1\n"
                      "    with: {k: [v]}\n"
                      "  - not a step at all\n"),
            std::string(kErrors) +
                "line 1: cannot unmarshal !!seq into string\n"
                "  line 5: mapping key \"run\" already defined at line 4\n"
                "  line 7: cannot unmarshal !!int `1` into bool\n"
                "  line 8: cannot unmarshal !!seq into string\n"
                "  line 9: cannot unmarshal !!str `not a s...` into plan.Step");
}

// A repeated key does not hide the other problems of its mapping, nor those
// of the mappings inside it.
TEST(Load, ReportsProblemsBesideADuplicateKey) {
  struct Case {
    std::string text, error;
  };

  const Case cases[] = {
      {"name: p\n"
       "steps:\n"
       "  - id: s\n"
       "    run: echo\n"
       "    destructive: maybe\n"
       "name: q\n",
       "line 5: cannot unmarshal !!str `maybe` into bool\n"
       "  line 6: mapping key \"name\" already defined at line 1"},
      {"name: p\n"
       "steps:\n"
       "  - id: s\n"
       "    run: echo\n"
       "    run: again\n"
       "    destructive: maybe\n"
       "    id: t\n"
       "    with:\n"
       "      k: 1\n"
       "      k: 2\n",
       "line 5: mapping key \"run\" already defined at line 4\n"
       "  line 6: cannot unmarshal !!str `maybe` into bool\n"
       "  line 7: mapping key \"id\" already defined at line 3\n"
       "  line 10: mapping key \"k\" already defined at line 9"},
      {"name: p\n"
       "inputs:\n"
       "  a: {required: yes, required: no, default: [x]}\n"
       "steps: [{id: s, run: echo}]\n",
       "line 3: mapping key \"required\" already defined at line 3\n"
       "  line 3: cannot unmarshal !!seq into string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(loadError(c.text), kErrors + c.error);
  }
}

// An unknown key is still ignored, but one that looks like a misspelt field
// of the plan, an input or a step is named, with the line of the key.
TEST(Load, WarnsOfUnknownKeysThatLookMisspelt) {
  struct Case {
    std::string text;
    std::vector<std::string> warnings;
  };

  // Warnings come in line order and do not stop a load. In the case with both "Name" and "nmae",
  // the real name on the last line is what lets the plan load. The value under "setps" is a list
  // of plain text, which would be a type error if it were taken for steps.
  const Case cases[] = {
      {"name: p\nsteps:\n  - id: s\n    run: rm -rf x\n    destructve: true\n",
       {"line 5: unknown key \"destructve\" (did you mean \"destructive\"?)"}},
      {"name: p\nsteps:\n  - id: s\n    run: x\n    Destructive: true\n",
       {"line 5: unknown key \"Destructive\" (did you mean \"destructive\"?)"}},
      {"name: p\nsteps:\n  - id: s\n    run: x\n    DESTRUCTIVE: true\n",
       {"line 5: unknown key \"DESTRUCTIVE\" (did you mean \"destructive\"?)"}},
      // Plan and input keys; the line is the key's, not its value's.
      {"Name: p\nnmae: q\ninputs:\n  env:\n    requird: true\n"
       "    defualt: x\nsetps:\n  - a\nsteps: [{id: s, run: x}]\nname: p\n",
       {"line 1: unknown key \"Name\" (did you mean \"name\"?)",
        "line 2: unknown key \"nmae\" (did you mean \"name\"?)",
        "line 5: unknown key \"requird\" (did you mean \"required\"?)",
        "line 6: unknown key \"defualt\" (did you mean \"default\"?)",
        "line 7: unknown key \"setps\" (did you mean \"steps\"?)"}},
      // The nearest known key wins; a key that is known says nothing.
      {"name: p\nsteps:\n  - id: s\n    rum: x\n    wiht: {a: b}\n"
       "    outptus: {o: stdout}\n",
       {"line 4: unknown key \"rum\" (did you mean \"run\"?)",
        "line 5: unknown key \"wiht\" (did you mean \"with\"?)",
        "line 6: unknown key \"outptus\" (did you mean \"outputs\"?)"}},
      // Extension keys and keys far from every field stay silent, as do
      // keys inside maps and "http", which hold no fixed fields.
      {"name: p\nx-owner: ops\ntimeout: 5\nsteps:\n  - id: s\n"
       "    x-owner: ops\n    retries: 3\n    action: file.write\n"
       "    with: {destructve: x}\n    outputs: {Run: stdout}\n",
       {}},
      {"name: p\nsteps:\n  - id: s\n    http: {url: u, headrs: {}}\n", {}},
      // A key that needs escapes is quoted with them.
      {"name: p\nsteps:\n  - id: s\n    run: x\n    \"ru\\tn\": y\n",
       {"line 5: unknown key \"ru\\tn\" (did you mean \"run\"?)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> warnings;
    // The vector is optional: most tests here call Load without it. The comparison below covers
    // order as well as text, and an empty expectation demands silence.
    Expected<Plan> p = Load(c.text, &warnings);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(warnings, c.warnings);
  }
}

// Warnings reach the caller's vector even when Load returns an error. That matters here, since the
// misspelt key is the very reason the plan has no name.
TEST(Load, KeepsTheWarningsWhenLoadingFails) {
  std::vector<std::string> warnings;
  Expected<Plan> p = Load("nmae: p\nsteps: [{id: s, run: x}]\n", &warnings);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "plan has no name");
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "line 1: unknown key \"nmae\" (did you mean "
                          "\"name\"?)"});
  // A step used twice through an alias is one step of the document.
  warnings.clear();
  // The vector was cleared first so that it holds only this call's warnings. The list has two
  // items, the step and its alias, but one "Run" in the text gives one warning.
  p = Load("name: p\nsteps:\n  - &s {id: s, run: x, Run: y}\n  - *s\n",
           &warnings);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "line 3: unknown key \"Run\" (did you mean "
                          "\"run\"?)"});
  // A misspelt guard is still only ignored: the step is not destructive.
  Plan loaded =
      mustLoad("name: p\nsteps: [{id: s, run: x, destructve: true}]\n");
  EXPECT_FALSE(loaded.steps[0].destructive);
}

TEST(Load, ReportsSyntaxAndAnchorErrors) {
  struct Case {
    std::string text, error;
  };

  const Case cases[] = {
      {"name: x\nsteps: [\n",
       "yaml: line 3: did not find expected node content"},
      {"name: x: y\n",
       "yaml: line 1: mapping values are not allowed in this context"},
      {"name: x\nsteps:\n  - id: a\n   run: b\n",
       "yaml: line 4: did not find expected '-' indicator"},
      {"name: 'x\n", "yaml: line 1: found unexpected end of stream"},
      {"name: *nowhere\n", "yaml: unknown anchor 'nowhere' referenced"},
      {"name: x\nsteps:\n  - <<: 5\n",
       "yaml: map merge requires map or sequence of maps as the value"},
      {"name: x\nsteps: &s\n  - <<: *s\n",
       "yaml: anchor 's' value contains itself"},
      {"name: !!int x\nsteps: [{id: a}]\n",
       "yaml: cannot decode !!str `x` as a !!int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(loadError(c.text), "parsing YAML: " + c.error);
  }
}

// Inputs meant to crash, hang or exhaust the loader: each must come back as
// a clear error, or load when it is valid.
TEST(Load, SurvivesHostileInput) {
  // Base of a chain of nested aliases. Ten short lines stand for a huge value: a0 holds 9 items,
  // a1 holds 9 times 9, and a9 would expand to 9 to the 10th, about 3.5 billion.
  std::string laughs =
      "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // The same growth through merge keys: each level merges the one before it nine times, so
  // resolving m9 naively would visit m0 9 to the 9th times, about 387 million.
  std::string bomb =
      "m0: &m0 {a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8, i: 9}\n";
  for (int i = 1; i < 10; ++i) {
    std::string n = std::to_string(i);
    std::string prev = std::to_string(i - 1);
    laughs += "a" + n + ": &a" + n + " [";
    bomb += "m" + n + ": &m" + n + " {<<: [";
    for (int j = 0; j < 9; ++j) {
      // Writes a comma before all references but the first, giving for i = 1 a list of nine *a0.
      laughs += (j ? ", *a" : "*a") + prev;
      bomb += (j ? ", *m" : "*m") + prev;
    }
    laughs += "]\n";
    bomb += "]}\n";
  }
  // Opens 100,000 mappings and closes none. The depth limit of 1000 is hit long before the end of
  // the text, so the expected error is about depth rather than a missing bracket.
  std::string nested_maps;
  for (int i = 0; i < 100000; ++i) {
    nested_maps += "{a: ";
  }

  struct Case {
    std::string name, text, error;
  };

  const Case cases[] = {
      {"nested lists", "name: " + std::string(100000, '['),
       "parsing YAML: yaml: line 1: exceeded max depth of 1000"},
      {"nested mappings", nested_maps,
       "parsing YAML: yaml: line 1: exceeded max depth of 1000"},
      {"merge bomb in a step", bomb + "name: x\nsteps:\n  - <<: *m9\n",
       "parsing YAML: yaml: document contains excessive aliasing"},
      {"alias bomb under an unread key",
       laughs + "name: x\nsteps: [{id: a, run: b}]\n", "<loaded>"},
      {"alias bomb as a parameter",
       laughs + "name: x\nsteps: [{id: a, with: {k: *a9}}]\n",
       std::string(kErrors) + "line 10: cannot unmarshal !!seq into string"},
      {"NUL byte", std::string("name: x\0\nsteps: [{id: a}]\n", 25),
       "parsing YAML: yaml: control characters are not allowed"},
      {"invalid UTF-8", "name: \xff\nsteps: [{id: a}]\n",
       "parsing YAML: yaml: invalid leading UTF-8 octet"},
      {"overlong UTF-8", "name: \xc0\xaf\nsteps: [{id: a}]\n",
       "parsing YAML: yaml: invalid length of a UTF-8 sequence"},
      {"UTF-16 byte order mark", std::string("\xff\xfe~\0", 4),
       "plan has no steps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadError(c.text), c.error);
  }
}

// The bytes come from a generator with a fixed seed, so each run tests the same 300 texts, from 1
// to 3888 bytes long. The garbage must be refused, either by the YAML reader or, where it parses,
// for having no steps.
TEST(Load, FailsCleanlyOnBinaryGarbage) {
  unsigned state = 99;
  for (int round = 0; round < 300; ++round) {
    std::string text(1 + round * 13, '\0');
    for (char& c : text) {
      // Unsigned arithmetic wraps on overflow by definition. The byte is taken from bit 16 up
      // because the low bits of such a generator repeat after short cycles.
      state = state * 1103515245u + 12345u;
      c = static_cast<char>(state >> 16);
    }
    std::string error = loadError(text);
    SCOPED_TRACE(error);
    EXPECT_TRUE(error.rfind("parsing YAML: yaml: ", 0) == 0 ||
                error == "plan has no steps");
  }
}

TEST(Load, FailsFastOnAHundredMegabytes) {
  std::string text = "name: x\nsteps:\n  - id: a\n    run: ";
  // Pads the text to 104,857,600 bytes with the DEL character, which YAML does not allow. The
  // error is about that character, not the size: the 16 MiB limit tested further down belongs to
  // LoadFile.
  text.resize(100 << 20, '\x7f');
  EXPECT_EQ(loadError(text),
            "parsing YAML: yaml: control characters are not allowed");
}

TEST(Load, ReadsLargePlans) {
  for (int n : {10000, 20000}) {
    std::string text = "name: big\nsteps:\n";
    for (int i = 0; i < n; ++i) {
      std::string id = std::to_string(i);
      text += "  - id: s" + id + "\n    run: echo " + id +
              "\n    outputs: {out: stdout}\n";
    }
    Expected<Plan> p = Load(text);
    ASSERT_TRUE(p.ok()) << p.error().message();
    // The count is asserted before back() is used, which needs a step to exist. The last id is n -
    // 1, so 10,000 steps end with "echo 9999".
    ASSERT_EQ(p->steps.size(), static_cast<size_t>(n));
    EXPECT_EQ(p->steps.back().run, "echo " + std::to_string(n - 1));
  }
}

TEST(Load, RunsOnSeveralThreadsAtOnce) {
  const std::string text =
      "d: &d {destructive: yes}\nname: x\nsteps:\n  - {<<: *d, id: a, run: "
      "b}\n";
  const std::string bad = "name: x\nsteps:\n  - {id: a, id: b}\n";
  std::vector<std::thread> threads;
  // One counter per thread. Each thread writes only its own element, so no lock is needed;
  // vector<bool> would not allow this, because its elements can share a byte.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds only because the threads are joined before those locals
    // go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Expected<Plan> p = Load(text);
        // The ok() test must come first, since a failed result has no steps to look at.
        if (!p.ok() || !p->steps[0].destructive) {
          ++failures[t];
        }
        if (loadError(bad) !=
            std::string(kErrors) +
                "line 3: mapping key \"id\" already defined at line 3") {
          ++failures[t];
        }
      }
    });
  }
  // The counters may be read only after the joins, which make the threads' writes visible here.
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// A fresh directory per test, removed afterwards.
class LoadFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the text is there when the caller loads the returned path.
    std::ofstream(path) << text;
    return path;
  }

  // Must stay declared before dir_: members are initialized in declaration order, and dir_ takes
  // its value from tmp_.path().
  test::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(LoadFileTest, LoadsAFile) {
  std::string path =
      write("plan.yaml", "name: from-file\nsteps: [{id: a, run: b}]\n");
  Expected<Plan> p = LoadFile(path);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->name, "from-file");
}

// The message names the operation that failed. A missing file fails at "open", while a directory
// is reported under "read".
TEST_F(LoadFileTest, ReportsFilesThatCannotBeRead) {
  std::string missing = dir_ + "/missing.yaml";
  EXPECT_EQ(
      LoadFile(missing).error().message(),
      "reading plan file: open " + missing + ": no such file or directory");
  EXPECT_EQ(LoadFile(dir_).error().message(),
            "reading plan file: read " + dir_ + ": is a directory");
}

// Neither may hang the loader or fill its memory.
TEST_F(LoadFileTest, RefusesFilesThatAreNotRegular) {
  // Opening a FIFO to read normally blocks until something opens it to write, and nothing does
  // here. /dev/zero opens at once but never ends, so reading until the end of the file would not
  // finish.
  std::string fifo = dir_ + "/fifo.yaml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(LoadFile(path).error().message(),
              "reading plan file: read " + path + ": not a regular file");
  }
}

TEST_F(LoadFileTest, RefusesPlansPastSixteenMebibytes) {
  std::string path = write("big.yaml", "name: big\nsteps: [{id: a, run: b}]\n");
  // Grows the file with zero bytes to 16,777,217, one past the limit. Load refuses NUL bytes with
  // a message about control characters, so getting the size message shows that the limit is
  // applied before any parsing.
  ASSERT_EQ(truncate(path.c_str(), (16 << 20) + 1), 0);
  EXPECT_EQ(LoadFile(path).error().message(),
            "reading plan file: read " + path +
                ": file too large (more than 16777216 bytes)");
}

// Once the file has been read, errors come back exactly as Load words them, without the "reading
// plan file:" prefix and without the path.
TEST_F(LoadFileTest, PassesLoadErrorsThrough) {
  EXPECT_EQ(LoadFile(write("empty.yaml", "")).error().message(),
            "plan has no steps");
  EXPECT_EQ(LoadFile(write("bad.yaml", "name: [\n")).error().message(),
            "parsing YAML: yaml: line 2: did not find expected node content");
}

}  // namespace
}  // namespace fq::plan
