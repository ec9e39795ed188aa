// Texts of 1 MiB built against each scanner that a plan or a request passes
// through: the commands and the tool server must end on them within a bound
// far above the time a linear scan takes, so that only a super-linear one
// fails here (the times themselves are measured in bench/).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"

namespace fq::e2e {
namespace {

constexpr size_t kSize = 1 << 20;

// Linear scans of these texts take well under a second here and a few
// seconds under the sanitizers; a quadratic one takes minutes.
constexpr auto kScanBound = std::chrono::seconds(60);

// unit repeated to about size bytes.
std::string Fill(std::string_view unit, size_t size = kSize) {
  std::string s;
  while (s.size() + unit.size() <= size) {
    s += unit;
  }
  return s;
}

// A plan whose one step runs text, written as a literal block.
std::string Running(const std::string& text) {
  return "name: p\ninputs:\n  a:\n    default: x\nsteps:\n  - id: s\n"
         "    run: |\n      " +
         text + "\n";
}

struct Case {
  std::string name;
  std::string plan;
};

std::vector<Case> Plans() {
  return {
      {"step references never closed", Running(Fill("${{steps.s.outputs.o"))},
      {"input references never closed", Running(Fill("${{inputs.a"))},
      {"here-documents without a delimiter line",
       Running(Fill("<<A ") + "${{inputs.a}}")},
      {"nested expansions", Running("${{inputs.a}}" + Fill("$(\"${"))},
      {"a long reference name",
       Running("${{inputs." + Fill("\xc3\xa9") + "}}")},
      {"a flow sequence of steps",
       "name: p\nsteps: [" + Fill("{id: a, run: b}, ") + "]\n"},
      {"aliases of one step",
       "x: &s {id: a, run: b}\nname: p\nsteps:\n" + Fill("  - *s\n")},
      {"misspelt keys",
       "name: p\nsteps:\n" + Fill("  - {id: s, rn: x, destructve: 1}\n")},
      {"a path to clean",
       "name: p\nsteps:\n  - id: w\n    action: file.write\n    with:\n"
       "      content: x\n      path: " +
           Fill("a/../") + "\n"},
  };
}

using AdversarialInput = BinaryTest;

TEST_F(AdversarialInput, ValidateEndsWithinABound) {
  for (const Case& c : Plans()) {
    SCOPED_TRACE(c.name);
    Write("plan.yaml", c.plan);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = Launch({bin_, "validate", "plan.yaml"}, in);
    close(in);
    ASSERT_GT(pid, 0);
    const int status = Finish(pid, kScanBound);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  }
}

// A request line just under the stdio limit of 1 MiB, then a call that
// loads a plan of 1 MiB.
TEST_F(AdversarialInput, TheToolServerEndsWithinABound) {
  Write("plan.yaml", Plans()[0].plan);
  const std::string requests =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":[" +
      Fill("[1,\"\\ud800\xff\",", kSize - 4096) + "\n" +
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":"
      "{\"name\":\"plan.validate\",\"arguments\":{\"file\":\"plan.yaml\"}}}\n";
  Write("requests", requests);
  int in = open((work_ / "requests").c_str(), O_RDONLY | O_CLOEXEC);
  pid_t pid = Launch({bin_, "mcp"}, in);
  close(in);
  ASSERT_GT(pid, 0);
  Finish(pid, kScanBound);
  EXPECT_NE(Read(root_ / "stdout").find("\"id\":2"), std::string::npos);
}

}  // namespace
}  // namespace fq::e2e
