// Times each scanner that a caller's text reaches on adversarial inputs of
// 1 and 2 MiB and prints the growth ratio: near 2 is linear, 4 quadratic.
//   scan_bench [rounds [scanner]]   (the fastest of 5 rounds by default; a
//   scanner's name, such as "shell lexer", keeps its rows only)
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/base.h"
#include "mcp/json_read.h"
#include "plan/plan.h"
#include "tmpl/tmpl.h"
#include "yaml/yaml.h"

namespace {

constexpr size_t kMiB = 1 << 20;

// Growth past this for twice the input is taken for super-linear.
constexpr double kLinearRatio = 2.2;

struct Case {
  const char* scanner;
  const char* input;
  std::function<std::string(size_t)> make;  // a text of about n bytes
  std::function<void(const std::string&)> scan;
};

// head, then unit repeated up to about n bytes in all, then tail.
std::string repeat(std::string_view unit, size_t n, std::string_view head = "",
                   std::string_view tail = "") {
  std::string s(head);
  while (s.size() + unit.size() <= n) {
    s += unit;
  }
  return s + std::string(tail);
}

// A plan whose one step runs the given text as its command.
std::string planRunning(const std::string& command) {
  return "name: p\nsteps:\n  - id: s\n    run: \"" + command + "\"\n";
}

void findRefs(const std::string& s) {
  (void)fq::tmpl::FindRefs(s);
}

void resolve(const std::string& s) {
  fq::tmpl::StringMap inputs{{"a", "x"}};
  fq::tmpl::Context ctx;
  ctx.inputs = &inputs;
  ctx.step_outputs["s"]["o"] = "y";
  (void)fq::tmpl::Resolve(s, ctx).ok();
}

void lexShell(const std::string& s) {
  (void)fq::tmpl::LexShell(s);
}

void checkJson(const std::string& s) {
  (void)fq::mcp::checkJson(s);
}

void composeYaml(const std::string& s) {
  (void)fq::yaml::Parse(s).ok();
}

void quote(const std::string& s) {
  (void)fq::base::Quote(s);
}

void cleanPath(const std::string& s) {
  (void)fq::base::CleanPath(s);
}

void loadWithWarnings(const std::string& s) {
  std::vector<std::string> warnings;
  (void)fq::plan::Load(s, &warnings).ok();
}

std::vector<Case> cases() {
  using std::string;
  return {
      {"references", "${{steps.s.outputs.o never closed",
       [](size_t n) { return repeat("${{steps.s.outputs.o", n); }, findRefs},
      {"references", "${{inputs.a never closed",
       [](size_t n) { return repeat("${{inputs.a", n); }, findRefs},
      {"references", "${{steps.s without .outputs.",
       [](size_t n) { return repeat("${{steps.s", n); }, findRefs},
      {"references", "Resolve, both kinds never closed",
       [](size_t n) { return repeat("${{steps.s.outputs.o${{inputs.a", n); },
       resolve},
      {"references", "Resolve, both kinds closed",
       [](size_t n) {
         return repeat("${{steps.s.outputs.o}}${{inputs.a}}", n);
       },
       resolve},
      {"shell lexer", "$(\"${ nested, one reference",
       [](size_t n) { return repeat("$(\"${", n, "${{inputs.a}}"); }, lexShell},
      {"shell lexer", "<<A announced, no delimiter line",
       [](size_t n) {
         return repeat("<<A ", n / 2, "${{inputs.a}}") + "\n" +
                repeat("${{inputs.a}}\n", n / 2);
       },
       lexShell},
      {"shell lexer", "here-documents with references",
       [](size_t n) { return repeat("cat <<A\n${{inputs.a}}\nA\n", n); },
       lexShell},
      {"shell lexer", "'<<A' quoted, no delimiter line",
       [](size_t n) {
         return repeat("<<'A' ", n / 2) + "\n" +
                repeat("${{inputs.a}}\n", n / 2);
       },
       lexShell},
      {"JSON checker", "unclosed array of numbers",
       [](size_t n) { return repeat("[1,", n); }, checkJson},
      {"JSON checker", "string of unpaired surrogates",
       [](size_t n) { return repeat("\\ud800", n, "\"", "\""); }, checkJson},
      {"JSON checker", "string of invalid UTF-8",
       [](size_t n) { return repeat("\xff", n, "\"", "\""); }, checkJson},
      {"JSON checker", "nested objects, unclosed",
       [](size_t n) { return repeat("{\"a\":[", n); }, checkJson},
      {"YAML composer", "flow sequence",
       [](size_t n) { return repeat("a, ", n, "[", "]"); }, composeYaml},
      {"YAML composer", "aliases of one anchor",
       [](size_t n) { return repeat("- *a\n", n, "- &a x\n"); }, composeYaml},
      {"YAML composer", "plain scalar over many lines",
       [](size_t n) { return repeat("word\n  ", n, "k: "); }, composeYaml},
      {"YAML composer", "block mapping of many keys",
       [](size_t n) {
         std::string s;
         for (size_t i = 0; s.size() < n; ++i) {
           s += "k" + std::to_string(i) + ": v\n";
         }
         return s;
       },
       composeYaml},
      {"%q", "invalid UTF-8, controls, quotes",
       [](size_t n) { return repeat("\xff\x01\"\xc3", n); }, quote},
      {"path cleaning", "a/../ repeated",
       [](size_t n) { return repeat("a/../", n); }, cleanPath},
      {"path cleaning", "a/ then ../ repeated",
       [](size_t n) { return repeat("a/", n / 2) + repeat("../", n / 2); },
       cleanPath},
      {"typo warnings", "steps with misspelt keys",
       [](size_t n) {
         return repeat("  - {id: s, rn: x, destructve: 1}\n", n,
                       "name: p\nsteps:\n");
       },
       loadWithWarnings},
      {"typo warnings", "steps with misspelt keys and an alias",
       [](size_t n) {
         return repeat("  - {id: s, rn: x, destructve: 1}\n", n,
                       "name: p\nsteps:\n  - &a {id: a, run: b}\n  - *a\n");
       },
       loadWithWarnings},
      {"typo warnings", "one key of the whole size",
       [](size_t n) {
         return repeat("x", n, "name: p\nsteps:\n  - id: s\n    ", ": 1\n");
       },
       loadWithWarnings},
      {"plan load", "a command of both kinds never closed",
       [](size_t n) {
         return planRunning(repeat("${{steps.s.outputs.o${{inputs.a", n));
       },
       loadWithWarnings},
  };
}

double msOf(const Case& c, const std::string& s) {
  auto start = std::chrono::steady_clock::now();
  c.scan(s);
  std::chrono::duration<double, std::milli> took =
      std::chrono::steady_clock::now() - start;
  return took.count();
}

// The fastest round of each size, in milliseconds. The sizes take turns, so
// that a change in the machine's load falls on both, and each is scanned once
// untimed first; the fastest round is the one least disturbed by other work.
std::pair<double, double> fastestMs(const Case& c, int rounds) {
  const std::string one = c.make(kMiB), two = c.make(2 * kMiB);
  c.scan(one);
  c.scan(two);
  double best_one = std::numeric_limits<double>::max(), best_two = best_one;
  for (int r = 0; r < rounds; ++r) {
    best_one = std::min(best_one, msOf(c, one));
    best_two = std::min(best_two, msOf(c, two));
  }
  return {best_one, best_two};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Freed memory stays with the program, so that after the first scan no
  // round pays the page faults of fresh memory: whether a block is mapped
  // anew depends on its size, which would bend the ratios.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  std::printf(
      "| scanner | adversarial input | 1 MiB (ms) | 2 MiB (ms) | ratio |\n");
  std::printf("|---|---|---:|---:|---:|\n");
  const std::string only = argc > 2 ? argv[2] : "";
  for (const Case& c : cases()) {
    if (!only.empty() && c.scanner != only) {
      continue;
    }
    const auto [one, two] = fastestMs(c, rounds);
    const double ratio = two / std::max(one, 1e-3);
    std::printf("| %s | %s | %.2f | %.2f | %.2f%s |\n", c.scanner, c.input, one,
                two, ratio, ratio > kLinearRatio ? " (over 2.2)" : "");
  }
  return 0;
}
