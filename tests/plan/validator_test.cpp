// Validating plans: each of the twelve problems with its exact record, the
// order in which checks run, which texts are searched for references, and
// validation from several threads at once.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plan/plan.h"

namespace fq::plan {
namespace {

// The hint follows both kind errors, "has multiple of" and "has none of". Results are compared as
// whole strings, so a change to this wording in the validator must be made here as well.
constexpr char kKindHint[] =
    "A step must have exactly one of: run, action, or http";
constexpr char kActionsHint[] =
    "Known actions: file.write, file.append, json.get, json.set, env.get";

// "ok", or the RunError as "TYPE|message|hint".
std::string validate(const Plan& p, const StringMap* inputs) {
  Expected<void> v = Validate(p, inputs);
  if (v.ok()) {
    return "ok";
  }
  const errors::RunError* e = v.error().run_error();
  // An error that carries no RunError gets a prefix of its own, so it can't equal an expected
  // record, and the failing test prints its message instead of dereferencing null.
  if (e == nullptr) {
    return "plain error: " + v.error().message();
  }
  // An empty hint still leaves the closing bar, which is why many expected strings end in "|". The
  // fields code, step_id and retryable are left out here and are checked in
  // ReturnsARunErrorWhoseTextHidesTheHint.
  return e->type + "|" + e->message + "|" + e->hint;
}

// Cases supply only the inputs and steps, because the name line is put in front of them. With the
// default null inputs, a required input without a value is not reported.
std::string validateYAML(const std::string& yaml,
                         const StringMap* inputs = nullptr) {
  Expected<Plan> p = Load("name: test\n" + yaml);
  if (!p.ok()) {
    // Bad YAML in a case shows up as a load error, so it can't pass for a validation result or for
    // "ok".
    return "load error: " + p.error().message();
  }
  return validate(*p, inputs);
}

// Covers the problems that can be found without an input map. The remaining one, a missing
// required input, needs a map and is tested in ChecksRequiredInputsOnlyWithAnInputMap.
TEST(Validate, ReportsEachProblem) {
  struct Case {
    std::string name, yaml, result;
  };

  // Indexes count the steps left after null ones are dropped: in the list null, a, nameless, the
  // last is reported as index 1, not 2. An empty http mapping counts as present, while an empty
  // run or a null action counts as absent. A step further down is unknown, just like a missing
  // one, but a step that names itself gets the forward reference error, even when it declares that
  // output. Quotes inside names are escaped in the message.
  const Case cases[] = {
      {"no id", "steps:\n  - run: x\n",
       "VALIDATION_ERROR|step at index 0 has no id|"},
      {"no id after a dropped null step",
       "steps:\n  - ~\n  - {id: a, run: x}\n  - {name: nameless, run: y}\n",
       "VALIDATION_ERROR|step at index 1 has no id|"},
      {"duplicate id", "steps:\n  - {id: a, run: x}\n  - {id: a, run: y}\n",
       "VALIDATION_ERROR|duplicate step id \"a\"|"},
      {"duplicate id quoted",
       "steps:\n  - {id: 'a\"b', run: x}\n  - {id: 'a\"b', run: y}\n",
       "VALIDATION_ERROR|duplicate step id \"a\\\"b\"|"},
      {"run and http with no url", "steps:\n  - {id: a, run: x, http: {}}\n",
       std::string(
           "VALIDATION_ERROR|step \"a\" has multiple of run/action/http|") +
           kKindHint},
      {"run and action", "steps:\n  - {id: a, run: x, action: env.get}\n",
       std::string(
           "VALIDATION_ERROR|step \"a\" has multiple of run/action/http|") +
           kKindHint},
      {"action and http", "steps:\n  - {id: a, action: http, http: {url: u}}\n",
       std::string(
           "VALIDATION_ERROR|step \"a\" has multiple of run/action/http|") +
           kKindHint},
      {"only a name", "steps:\n  - {id: a, name: Just a label}\n",
       std::string("VALIDATION_ERROR|step \"a\" has none of run/action/http|") +
           kKindHint},
      {"empty run and action",
       "steps:\n  - {id: a, run: '', action: ~, http: ~}\n",
       std::string("VALIDATION_ERROR|step \"a\" has none of run/action/http|") +
           kKindHint},
      {"http without url", "steps:\n  - {id: a, http: {}}\n",
       "VALIDATION_ERROR|step \"a\": http requires a url|"},
      {"http with other fields but no url",
       "steps:\n  - {id: a, http: {method: GET, body: b}}\n",
       "VALIDATION_ERROR|step \"a\": http requires a url|"},
      {"unknown action", "steps:\n  - {id: a, action: shell}\n",
       std::string("TOOL_NOT_FOUND|step \"a\": unknown action \"shell\"|") +
           kActionsHint},
      {"action names are case-sensitive",
       "steps:\n  - {id: a, action: File.write}\n",
       std::string(
           "TOOL_NOT_FOUND|step \"a\": unknown action \"File.write\"|") +
           kActionsHint},
      {"reference to a later step",
       "steps:\n  - {id: a, run: 'echo ${{steps.b.outputs.x}}'}\n"
       "  - {id: b, run: y, outputs: {x: stdout}}\n",
       "VALIDATION_ERROR|step \"a\" references unknown step \"b\"|"},
      {"reference to a missing step",
       "steps:\n  - {id: a, run: '${{steps.zz.outputs.x}}'}\n",
       "VALIDATION_ERROR|step \"a\" references unknown step \"zz\"|"},
      {"reference to itself",
       "steps:\n  - {id: a, run: '${{steps.a.outputs.x}}', outputs: {x: "
       "stdout}}\n",
       "VALIDATION_ERROR|step \"a\" has forward reference to step \"a\"|"},
      {"reference to a step without outputs",
       "steps:\n  - {id: a, run: x}\n  - {id: b, run: "
       "'${{steps.a.outputs.x}}'}\n",
       "VALIDATION_ERROR|step \"b\" references step \"a\" which has no "
       "outputs|"},
      {"reference to a step with empty outputs",
       "steps:\n  - {id: a, run: x, outputs: {}}\n  - {id: b, run: "
       "'${{steps.a.outputs.x}}'}\n",
       "VALIDATION_ERROR|step \"b\" references step \"a\" which has no "
       "outputs|"},
      {"reference to an undeclared output",
       "steps:\n  - {id: a, run: x, outputs: {y: stdout}}\n"
       "  - {id: b, run: '${{steps.a.outputs.x}}'}\n",
       "VALIDATION_ERROR|step \"b\" references non-existent output \"x\" on "
       "step \"a\"|"},
      {"reference to an undeclared input",
       "steps:\n  - {id: a, run: 'echo ${{inputs.env}}'}\n",
       "VALIDATION_ERROR|step \"a\" references unknown input \"env\"|"},
      {"input name with a trailing blank",
       "inputs: {x: {}}\nsteps:\n  - {id: a, run: '${{inputs.x }}'}\n",
       "VALIDATION_ERROR|step \"a\" references unknown input \"x \"|"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ carries on after a mismatch, so the trace is what tells which row of the table
    // failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validateYAML(c.yaml), c.result);
  }
}

TEST(Validate, AcceptsWellFormedPlans) {
  struct Case {
    std::string name, yaml;
  };

  // Text that doesn't fit the reference form is left alone: a blank right after the braces, a dot
  // in the step id, an empty name or a capital in "Inputs". An output name may hold dots and
  // blanks, so steps.a.outputs.b.c means output "b.c" of step a. An output's source is not checked
  // either, and the action http passes without a url. References in ids, names, parameter keys,
  // output sources and header names are ignored, although none of those inputs or steps exist.
  const Case cases[] = {
      {"one of each kind",
       "steps:\n  - {id: a, run: x}\n  - {id: b, action: env.get, with: {name: "
       "HOME}}\n"
       "  - {id: c, http: {url: 'http://127.0.0.1:1/'}}\n"},
      {"empty run beside an action",
       "steps:\n  - {id: a, run: '', action: file.write}\n"},
      {"http as an action", "steps:\n  - {id: a, action: http}\n"},
      {"every known action",
       "steps:\n  - {id: a, action: file.write}\n  - {id: b, action: "
       "file.append}\n"
       "  - {id: c, action: json.get}\n  - {id: d, action: json.set}\n"
       "  - {id: e, action: env.get}\n  - {id: f, action: http}\n"},
      {"declared output with any source",
       "steps:\n  - {id: a, action: env.get, outputs: {v: no-such-source}}\n"
       "  - {id: b, run: 'echo ${{steps.a.outputs.v}}'}\n"},
      {"output names with dots and blanks",
       "steps:\n  - {id: a, run: x, outputs: {b.c: stdout, 'd e': stdout}}\n"
       "  - {id: b, run: '${{steps.a.outputs.b.c}} ${{steps.a.outputs.d "
       "e}}'}\n"},
      {"declared input",
       "inputs: {env: {}}\nsteps:\n  - {id: a, run: '${{inputs.env}}'}\n"},
      {"texts that are not references",
       "steps:\n  - {id: a, run: '${{ inputs.x }} ${{steps.a.b.outputs.c}} "
       "${{inputs.}} "
       "${{Inputs.x}} ${{steps.a.outputs.}}'}\n"},
      {"references outside the resolved texts",
       "steps:\n  - id: '${{inputs.id}}'\n    name: '${{inputs.label}} "
       "${{steps.z.outputs.o}}'\n"
       "    action: env.get\n    with: {'${{inputs.key}}': v}\n"
       "    outputs: {o: '${{inputs.source}}'}\n"},
      {"header names are not searched",
       "steps:\n  - id: a\n    http:\n      url: u\n      headers: "
       "{'${{inputs.h}}': v}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validateYAML(c.yaml), "ok");
  }
}

// Each row puts an undeclared input in a single place, so a result of "ok" would mean that the
// validator skipped that text.
TEST(Validate, SearchesEveryResolvedText) {
  struct Case {
    std::string name, step;
  };

  const Case cases[] = {
      {"run", "{id: s, run: '${{inputs.nope}}'}"},
      {"a parameter",
       "{id: s, action: env.get, with: {a: x, b: 'x${{inputs.nope}}'}}"},
      {"the url", "{id: s, http: {url: 'http://h/${{inputs.nope}}'}}"},
      {"the body", "{id: s, http: {url: u, body: '${{inputs.nope}}'}}"},
      {"a header value",
       "{id: s, http: {url: u, headers: {X: '${{inputs.nope}}'}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The step is spliced in as the only list item, so it has to be a one-line flow mapping.
    EXPECT_EQ(validateYAML("steps:\n  - " + c.step + "\n"),
              "VALIDATION_ERROR|step \"s\" references unknown input \"nope\"|");
  }
}

// A null map and an empty map differ: null skips the check for required inputs, while an empty map
// makes every required input without a usable default an error.
TEST(Validate, ChecksRequiredInputsOnlyWithAnInputMap) {
  const std::string plan =
      "inputs: {env: {required: true}}\nsteps:\n  - {id: a, run: x}\n";
  const std::string missing =
      "VALIDATION_ERROR|missing required input \"env\"|"
      "Provide --input env=<value>";
  StringMap none;
  // A given value counts even when it is empty, unlike an empty default, which is treated as no
  // default at all.
  StringMap empty_value = {{"env", ""}};
  StringMap other = {{"region", "eu"}};
  EXPECT_EQ(validateYAML(plan), "ok");
  EXPECT_EQ(validateYAML(plan, &none), missing);
  EXPECT_EQ(validateYAML(plan, &other), missing);
  EXPECT_EQ(validateYAML(plan, &empty_value), "ok");
  const std::string with_default =
      "inputs: {env: {required: true, default: staging}}\nsteps:\n  - {id: a, "
      "run: x}\n";
  EXPECT_EQ(validateYAML(with_default, &none), "ok");
  const std::string empty_default =
      "inputs: {env: {required: true, default: ''}}\nsteps:\n  - {id: a, run: "
      "x}\n";
  EXPECT_EQ(validateYAML(empty_default, &none), missing);
  const std::string optional =
      "inputs: {env: {}}\nsteps:\n  - {id: a, run: x}\n";
  EXPECT_EQ(validateYAML(optional, &none), "ok");
}

// The map satisfies required inputs but adds no names: a reference is looked up among the inputs
// that the plan itself declares.
TEST(Validate, GivenInputsDoNotDeclareThem) {
  StringMap given = {{"env", "prod"}};
  EXPECT_EQ(
      validateYAML("steps:\n  - {id: a, run: '${{inputs.env}}'}\n", &given),
      "VALIDATION_ERROR|step \"a\" references unknown input \"env\"|");
}

TEST(Validate, ReportsTheFirstProblemInCheckOrder) {
  struct Case {
    std::string name, yaml, result;
  };

  // An empty map rather than null, since the first case needs the check for required inputs to
  // run.
  StringMap none;
  // The order pinned here is required inputs first, then one step after another: id, duplicate id,
  // number of kinds, url or action name, step references, input references. A step is finished
  // before the next one is looked at. Step references in all of a step's texts come before its
  // input references, so the unknown step "z" in a parameter wins over the undeclared "i" in run.
  // Within one text the leftmost problem wins: of ok, bad and zz, "bad" is reported.
  const Case cases[] = {
      {"missing input before any step problem",
       "inputs: {env: {required: true}}\nsteps:\n  - {run: x}\n",
       "VALIDATION_ERROR|missing required input \"env\"|Provide --input "
       "env=<value>"},
      {"duplicate before kind", "steps:\n  - {id: a, run: x}\n  - {id: a}\n",
       "VALIDATION_ERROR|duplicate step id \"a\"|"},
      {"kind count before url", "steps:\n  - {id: a, action: nope, http: {}}\n",
       std::string(
           "VALIDATION_ERROR|step \"a\" has multiple of run/action/http|") +
           kKindHint},
      {"action before references",
       "steps:\n  - {id: a, action: nope, with: {k: "
       "'${{steps.z.outputs.o}}'}}\n",
       std::string("TOOL_NOT_FOUND|step \"a\": unknown action \"nope\"|") +
           kActionsHint},
      {"step references before input references",
       "steps:\n  - {id: a, action: env.get, with: {k: "
       "'${{steps.z.outputs.o}}'}, "
       "run: ''}\n",
       "VALIDATION_ERROR|step \"a\" references unknown step \"z\"|"},
      {"step reference in a parameter before input reference in run",
       "steps:\n  - {id: a, run: '${{inputs.i}}', with: {k: "
       "'${{steps.z.outputs.o}}'}}\n",
       "VALIDATION_ERROR|step \"a\" references unknown step \"z\"|"},
      {"references left to right",
       "steps:\n  - {id: a, run: x, outputs: {ok: stdout}}\n"
       "  - {id: b, run: '${{steps.a.outputs.ok}} ${{steps.a.outputs.bad}} "
       "${{steps.zz.outputs.o}}'}\n",
       "VALIDATION_ERROR|step \"b\" references non-existent output \"bad\" on "
       "step \"a\"|"},
      {"run before the url",
       "steps:\n  - {id: a, run: '${{inputs.first}}', http: {url: "
       "'${{steps.q.outputs.o}}'}}\n",
       std::string(
           "VALIDATION_ERROR|step \"a\" has multiple of run/action/http|") +
           kKindHint},
      {"url before the body",
       "steps:\n  - {id: a, http: {url: '${{inputs.u}}', body: "
       "'${{inputs.b}}'}}\n",
       "VALIDATION_ERROR|step \"a\" references unknown input \"u\"|"},
      {"an earlier step's problem first",
       "steps:\n  - {id: a, run: '${{inputs.x}}'}\n  - {run: no id}\n",
       "VALIDATION_ERROR|step \"a\" references unknown input \"x\"|"},
      {"no id before anything else of that step",
       "steps:\n  - {action: nope, http: {}}\n",
       "VALIDATION_ERROR|step at index 0 has no id|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validateYAML(c.yaml, &none), c.result);
  }
}

TEST(Validate, ReturnsARunErrorWhoseTextHidesTheHint) {
  Expected<Plan> p = Load("name: x\nsteps:\n  - {id: a, action: shell}\n");
  // The plan is dereferenced next, so the test must stop here if loading failed.
  ASSERT_TRUE(p.ok());
  Expected<void> v = Validate(*p, nullptr);
  ASSERT_FALSE(v.ok());
  // The error's own text holds the type and the message only. A caller that wants to show the hint
  // has to take it from the RunError.
  EXPECT_EQ(v.error().message(),
            "[TOOL_NOT_FOUND] step \"a\": unknown action \"shell\"");
  const errors::RunError* e = v.error().run_error();
  ASSERT_NE(e, nullptr);
  // The step is named in the message text alone; step_id stays empty even though the problem
  // belongs to step "a".
  EXPECT_EQ(e->code, "");
  EXPECT_EQ(e->step_id, "");
  EXPECT_FALSE(e->retryable);
  EXPECT_EQ(e->hint, kActionsHint);
}

TEST(Validate, ChecksPlansBuiltInCode) {
  Plan p;
  p.name = "coded";
  Step a;
  a.id = "a";
  // The request must exist before its fields are set through the arrow, and its presence is what
  // makes this an http step.
  a.http = HTTPRequest{};
  a.http->url = "http://127.0.0.1:1/";
  // Header values are searched here too, without Load having seen the plan. At its own check, step
  // "a" is known but not yet finished, hence the forward reference error.
  a.http->headers = {{"X", "${{steps.a.outputs.o}}"}};
  p.steps.push_back(a);
  EXPECT_EQ(validate(p, nullptr),
            "VALIDATION_ERROR|step \"a\" has forward reference to step \"a\"|");
}

// Names are bytes, as the run reads them: a plan built in code may hold names
// that are not UTF-8, and they are checked like any other.
TEST(Validate, ChecksNamesThatAreNotUtf8) {
  struct Case {
    std::string name, run, result;
  };

  // The run texts hold raw bytes, while the results hold the escaped form, a backslash, an x and
  // two digits. A hex escape in C++ swallows every hex digit after it, so the character that
  // follows one here must not be such a digit.
  const Case cases[] = {
      {"input", "echo ${{inputs.x\xff}}",
       "VALIDATION_ERROR|step \"b\" references unknown input \"x\\xff\"|"},
      {"output", "echo ${{steps.a.outputs.y\x80}}",
       "VALIDATION_ERROR|step \"b\" references non-existent output "
       "\"y\\x80\" on step \"a\"|"},
      {"step", "echo ${{steps.\xc3.outputs.y}}",
       "VALIDATION_ERROR|step \"b\" references unknown step \"\\xc3\"|"},
      {"declared input", "echo ${{inputs.\xfe}}", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p;
    p.name = "coded";
    // Declares the single byte 0xfe as an input name, which lets the last case pass and shows that
    // such names are matched as well as reported.
    p.inputs["\xfe"] = Input{};
    Step a;
    a.id = "a";
    a.run = "true";
    a.outputs = StringMap{{"y", "stdout"}};
    Step b;
    b.id = "b";
    b.run = c.run;
    // Step "a" has to come first, or its output "y" would be out of reach for "b".
    p.steps = {a, b};
    EXPECT_EQ(validate(p, nullptr), c.result);
  }
}

// Each step reads the previous one's output, so every reference is checked.
Plan chain(int n) {
  Plan p;
  p.name = "chain";
  p.inputs["seed"] = Input{};
  for (int i = 0; i < n; ++i) {
    Step s;
    s.id = "s" + std::to_string(i);
    // For i = 3 this gives step "s3" the text "echo ${{steps.s2.outputs.out}}". Step 0 has no
    // predecessor and reads the declared input instead.
    s.run = i == 0
                ? "echo ${{inputs.seed}}"
                : "echo ${{steps.s" + std::to_string(i - 1) + ".outputs.out}}";
    s.outputs = StringMap{{"out", "stdout"}};
    p.steps.push_back(std::move(s));
  }
  return p;
}

TEST(Validate, HandlesLargePlans) {
  for (int n : {10000, 20000}) {
    Plan p = chain(n);
    EXPECT_EQ(validate(p, nullptr), "ok");
    // The bad reference goes at the very end of the last step and points back to the first, so
    // everything before it has to pass. With n = 10000 the error names step "s9999".
    p.steps.back().run += " ${{steps.s0.outputs.missing}}";
    EXPECT_EQ(validate(p, nullptr),
              "VALIDATION_ERROR|step \"s" + std::to_string(n - 1) +
                  "\" references non-existent output \"missing\" on "
                  "step \"s0\"|");
  }
}

TEST(Validate, RunsOnSeveralThreadsAtOnce) {
  Plan good = chain(200);
  Plan bad = chain(200);
  // The step already has a run, so the action gives it two kinds. That is reported before the
  // action name is looked up, so "nope" never appears in the result.
  bad.steps[100].action = "nope";
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so the counters
  // need no lock.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes it while earlier threads are still
    // running. The plans are shared by reference and only read.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (validate(good, nullptr) != "ok") {
          ++failures[t];
        }
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix and leaves the rest of the message and the hint out.
        if (validate(bad, nullptr)
                .rfind("VALIDATION_ERROR|step \"s100\" has multiple", 0) != 0) {
          ++failures[t];
        }
      }
    });
  }
  // All threads must be joined before the counters are read, and a thread destroyed while still
  // joinable would end the process.
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace fq::plan
