// `farrowquill mcp` over stdio with too little memory for one request: that
// request is answered with an error and the requests after it are served.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e.h"

namespace {

// The address space the server may use: far more than it needs at rest or
// for a small run, far less than the answer to the large one.
constexpr rlim_t kAddressSpace = 256 << 20;

std::string runCall(int id, const std::string& file) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"method\":\"tools/call\",\"params\":{\"name\":\"plan.run\","
         "\"arguments\":{\"file\":\"" +
         file + "\"}}}\n";
}

class MemoryFaults : public fq::e2e::BinaryTest {
 protected:
  // Runs `farrowquill mcp` with the address space limited; its output lines.
  std::vector<std::string> ServeLimited(const std::string& input) {
    Write("stdin.txt", input);
    std::string in = (work_ / "stdin.txt").string();
    std::string out = (work_ / "stdout.txt").string();
    pid_t pid = fork();
    if (pid == 0) {
      rlimit limit{kAddressSpace, kAddressSpace};
      if (setrlimit(RLIMIT_AS, &limit) != 0 || chdir(work_.c_str()) != 0) {
        _exit(126);
      }
      int in_fd = open(in.c_str(), O_RDONLY);
      int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in_fd, 0);
      dup2(out_fd, 1);
      execl(bin_.c_str(), bin_.c_str(), "mcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::istringstream lines(Read(out));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) {
      got.push_back(line.substr(0, 4096));  // enough to tell, short to print
    }
    return got;
  }
};

TEST_F(MemoryFaults, ARequestWithoutMemoryFailsAloneOverStdio) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves terabytes of address space up front";
#endif
  // 32 MiB of output fit when captured, yet not ten times over, once for
  // each output the step publishes: the run cannot finish.
  std::string big =
      "name: big\nsteps:\n  - id: big\n"
      "    run: head -c 33554432 /dev/zero | tr '\\0' x\n    outputs:\n";
  for (int i = 0; i < 10; ++i) {
    big += "      o" + std::to_string(i) + ": stdout\n";
  }
  Write("big.yaml", big);
  Write("small.yaml", "name: small\nsteps:\n  - id: s\n    run: echo hi\n");
  std::vector<std::string> got =
      ServeLimited(runCall(1, "big.yaml") +
                   "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n" +
                   runCall(3, "small.yaml"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(
      got[0],
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"out of memory"}})");
  EXPECT_EQ(got[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  nlohmann::json small = nlohmann::json::parse(got[2], nullptr, false);
  ASSERT_TRUE(small.is_object()) << got[2];
  std::string text = small["result"]["content"][0]["text"];
  EXPECT_EQ(nlohmann::json::parse(text, nullptr, false)["success"], true)
      << text;
}

}  // namespace
