// The stdio transport: the fixed-buffer line reader, and serving lines over
// files and pipes.
#include "mcp/stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/mcp.h"
#include "mcp/mcp_test_util.h"

namespace fq::mcp {
namespace {

// The id is null because no id can be taken from a line that does not parse. The closing line feed
// is part of the constant, so expected outputs can be built by plain concatenation.
const std::string kParseErrorLine =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"
    "\n";

// Has no line feed, unlike pongLine, so a test can choose the line ending, put two requests on one
// line or leave the last line open.
std::string pingLine(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"ping"})";
}

std::string pongLine(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{}})"
         "\n";
}

// A ping request padded to exactly size bytes.
std::string pingOfSize(size_t size) {
  const std::string prefix =
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":")";
  // The 2 is for the closing quote and brace. The size must be at least prefix.size() + 2, or the
  // unsigned subtraction wraps round. The id is fixed at 1, so the reply to any size is
  // pongLine(1).
  return prefix + std::string(size - prefix.size() - 2, 'x') + "\"}";
}

// Files in a temporary directory standing in for standard input and output.
class Stdio : public ::testing::Test {
 protected:
  // Serves the input; the output so far is left in output_.
  Expected<void> serve(const std::string& input) {
    dir_.Write("in", input);
    int in = open((dir_.path() + "/in").c_str(), O_RDONLY | O_CLOEXEC);
    // O_TRUNC empties the file on each call, so output_ holds the replies of the latest serve()
    // alone.
    int out = open((dir_.path() + "/out").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Expected<void> served = serveLines(in, out, {dir_.path(), ""});
    close(in);
    close(out);
    std::ifstream file(dir_.path() + "/out", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    output_ = text.str();
    return served;
  }

  // The lines LineReader gives for the input, or the error text last.
  std::vector<std::string> readLines(const std::string& input) {
    dir_.Write("lines", input);
    int fd = open((dir_.path() + "/lines").c_str(), O_RDONLY | O_CLOEXEC);
    LineReader reader(fd);
    std::vector<std::string> lines;
    for (;;) {
      Expected<std::optional<std::string_view>> line = reader.Next();
      if (!line.ok()) {
        lines.push_back("error: " + line.error().message());
        break;
      }
      // An empty optional means end of input. An empty line is a present view of length zero,
      // which is why "\n\n" yields two entries rather than none.
      if (!*line) {
        break;
      }
      // Copies the bytes, since a string_view owns nothing and the reader's buffer is used again
      // by later Next() calls.
      lines.emplace_back(**line);
    }
    close(fd);
    return lines;
  }

  TempDir dir_;
  std::string output_;
};

TEST_F(Stdio, SplitsLinesAtLineFeeds) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };

  // One carriage return directly before the line feed, or before the end of input, is dropped; any
  // other is kept, so "a\r\r\n" gives "a\r". The last case passes its length because a string
  // built from a bare literal would stop at the NUL.
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"last", {"last"}},
      {"last\r", {"last"}},
      {"\n\n", {"", ""}},
      {"\r\n", {""}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(readLines(c.input), c.lines);
  }
}

TEST_F(Stdio, LinesUpToTheBufferSizeLessOneAreRead) {
  const size_t max = kLineBufferSize - 1;
  const std::string longest(max, 'x');

  struct Case {
    std::string input;
    std::vector<size_t> sizes;
    bool too_long;
  };

  // The carriage return counts towards the limit: max - 1 bytes plus "\r" still fit, while max
  // bytes plus "\r" do not. In the last case "a" and "b" are delivered before the error, and "c"
  // after it is never reached.
  const Case cases[] = {
      {longest + "\n", {max}, false},
      {longest, {max}, false},
      {longest + "\nab\n" + longest + "\n", {max, 2, max}, false},
      {std::string(max - 1, 'x') + "\r\n", {max - 1}, false},
      {longest + "\r\n", {}, true},
      {longest + "x\n", {}, true},
      {longest + "x", {}, true},
      {"a\nb\n" + longest + "xx\nc\n", {1, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    std::vector<std::string> lines = readLines(c.input);
    // Must be an ASSERT: with fewer lines than expected, the indexing below would run past the end
    // of the vector.
    ASSERT_EQ(lines.size(), c.sizes.size() + (c.too_long ? 1 : 0));
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(lines[i].size(), c.sizes[i]);
    }
    if (c.too_long) {
      EXPECT_EQ(
          lines.back(),
          "error: reading request: line too long (1048576 bytes or more)");
    }
  }
}

TEST_F(Stdio, AnswersEveryLineInTurn) {
  // Each physical line gets one reply, so the value split over two lines yields two parse errors,
  // while two values on one line yield a single one. "null" parses, so it gets "Method not found"
  // with a null id. The trailing comma makes its line unparsable, so its id 5 is not echoed.
  std::string input = pingLine(1) + "\n" +                     //
                      "\n" +                                   // empty
                      "   \n" +                                // blanks
                      pingLine(2) + "\r\n" +                   //
                      pingLine(3) + pingLine(4) + "\n" +       // two values
                      "{\"jsonrpc\":\"2.0\",\n\"id\":5}\n" +   // split value
                      "[" + pingLine(6) + "]\n" +              // batch
                      "null\n" +                               //
                      R"({"id":5,"method":"nope"})" + "\n" +   //
                      R"({"id":5,"method":"ping",})" + "\n" +  //
                      pingLine(7);                             // no line feed
  ASSERT_TRUE(serve(input).ok());
  EXPECT_EQ(
      output_,
      pongLine(1) + kParseErrorLine + kParseErrorLine + pongLine(2) +
          kParseErrorLine + kParseErrorLine + kParseErrorLine +
          kParseErrorLine +
          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found"}})"
          "\n"
          R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})"
          "\n" +
          kParseErrorLine + pongLine(7));
}

// The line is read whole: a NUL byte does not end it early.
TEST_F(Stdio, NulByteAfterTheValueIsAParseError) {
  // Built by count, because a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  ASSERT_TRUE(serve(pingLine(1) + nul + "\n" + pingLine(2) + nul + pingLine(3) +
                    "\n" + pingLine(4) + "\n")
                  .ok());
  EXPECT_EQ(output_, kParseErrorLine + kParseErrorLine + pongLine(4));
}

TEST_F(Stdio, EmptyInputEndsAtOnce) {
  ASSERT_TRUE(serve("").ok());
  EXPECT_EQ(output_, "");
}

TEST_F(Stdio, LongestLineIsServedAndLongerOneEndsTheServer) {
  // The second line is the longest allowed and is answered with id 1. The third is one byte longer
  // and stops the server, so the fourth gets no reply, but the two replies already written remain.
  std::string input = pingLine(1) + "\n" + pingOfSize(kLineBufferSize - 1) +
                      "\n" + pingOfSize(kLineBufferSize) + "\n" + pingLine(3) +
                      "\n";
  Expected<void> served = serve(input);
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().message(),
            "reading request: line too long (1048576 bytes or more)");
  EXPECT_EQ(output_, pongLine(1) + pongLine(1));
}

TEST_F(Stdio, EscapesToolTextOnceMore) {
  ASSERT_TRUE(
      serve(R"({"id":1,"method":"tools/call","params":{"name":"plan.schema"}})")
          .ok());
  // The raw string matches a literal backslash and n: line feeds in the tool's text are escaped,
  // which keeps the whole reply on one line, as the count below checks.
  EXPECT_NE(output_.find(R"(\n    \u003cname\u003e:\n)"), std::string::npos);
  EXPECT_TRUE(output_.ends_with("\n"));
  EXPECT_EQ(std::count(output_.begin(), output_.end(), '\n'), 1);

  // A "<" inside a result text that is JSON itself.
  dir_.Write("p.yaml", "name: p\nsteps:\n  - id: s\n    run: echo '<'\n");
  ASSERT_TRUE(
      serve(
          R"({"id":1,"method":"tools/call","params":{"name":"plan.run","arguments":{"file":"p.yaml"}}})")
          .ok());
  EXPECT_NE(output_.find(R"(\"stdout_ref\": \"\\u003c\\n\")"),
            std::string::npos)
      << output_;
}

// Reads one line from fd, byte by byte so nothing beyond it is taken.
std::string readLineFrom(int fd) {
  // Blocks until a byte arrives. End of file or a read error ends the loop too, so an empty result
  // means that nothing more came.
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') {
      break;
    }
  }
  return line;
}

TEST(StdioPipes, AnswersEachRequestBeforeTheNextArrives) {
  int to_server[2], from_server[2];
  ASSERT_EQ(pipe2(to_server, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_server, O_CLOEXEC), 0);
  TempDir work;
  // Starts as an error, so the final check passes only if the thread has stored a successful
  // result.
  Expected<void> served = Error("not finished");
  std::thread server([&] {
    served = serveLines(to_server[0], from_server[1], {work.path(), ""});
    // Without this close the last readLineFrom below would wait forever instead of seeing end of
    // file.
    close(from_server[1]);
  });
  for (int id = 1; id <= 3; ++id) {
    std::string line = pingLine(id) + "\n";
    ASSERT_EQ(write(to_server[1], line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    // The next request is written only after this reply is read, so a server that waited for more
    // input before answering would hang here.
    EXPECT_EQ(readLineFrom(from_server[0]), pongLine(id));
  }
  // A request arriving in pieces is answered once its line is complete.
  std::string line = pingLine(4);
  for (char c : line) {
    ASSERT_EQ(write(to_server[1], &c, 1), 1);
  }
  // The fourth request has no line feed; closing the write end is what completes it and also lets
  // serveLines return.
  close(to_server[1]);
  EXPECT_EQ(readLineFrom(from_server[0]), pongLine(4));
  EXPECT_EQ(readLineFrom(from_server[0]), "");
  // Join comes before served is read, as the server thread writes it.
  server.join();
  EXPECT_TRUE(served.ok());
  close(to_server[0]);
  close(from_server[0]);
}

TEST(StdioPipes, ReassemblesManyLinesAcrossReads) {
  int to_server[2], from_server[2];
  ASSERT_EQ(pipe2(to_server, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_server, O_CLOEXEC), 0);
  TempDir work;
  // Lines of 300 KiB overlap the buffer's end, so unfinished lines move.
  std::string input;
  const int kLines = 12;
  for (int i = 0; i < kLines; ++i) {
    // Three such lines fit in the 1048576-byte buffer and the fourth is cut. Adding i makes each
    // line a byte longer than the one before.
    input += pingOfSize(300 * 1024 + i) + "\n";
  }
  // The input is far larger than a pipe holds, so writing must run alongside the server or it
  // would block for good.
  std::thread feeder([&] {
    for (size_t done = 0; done < input.size();) {
      ssize_t n = write(to_server[1], input.data() + done,
                        std::min<size_t>(70000, input.size() - done));
      if (n <= 0) {
        break;
      }
      // write may accept fewer bytes than asked, so progress follows its return value.
      done += n;
    }
    close(to_server[1]);
  });
  std::thread server([&] {
    EXPECT_TRUE(
        serveLines(to_server[0], from_server[1], {work.path(), ""}).ok());
    close(from_server[1]);
  });
  std::string output;
  for (std::string line; !(line = readLineFrom(from_server[0])).empty();) {
    output += line;
  }
  feeder.join();
  server.join();
  std::string expected;
  for (int i = 0; i < kLines; ++i) {
    // Every request carries id 1, so this checks the number of replies and not their order.
    expected += pongLine(1);
  }
  EXPECT_EQ(output, expected);
  close(to_server[0]);
  close(from_server[0]);
}

TEST_F(Stdio, ServeStdioUsesStandardInputAndOutput) {
  dir_.Write("in", pingLine(8) + "\n" + "null");
  // Keeps duplicates of the real descriptors, since dup2 below closes the originals when it
  // replaces them.
  int saved_in = dup(STDIN_FILENO), saved_out = dup(STDOUT_FILENO);
  int in = open((dir_.path() + "/in").c_str(), O_RDONLY | O_CLOEXEC);
  int out = open((dir_.path() + "/out").c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  Expected<void> served = ServeStdio({dir_.path(), ""});
  // Restored before the checks, so that test output goes to the real standard output and not into
  // the file being compared.
  dup2(saved_in, STDIN_FILENO);
  dup2(saved_out, STDOUT_FILENO);
  for (int fd : {saved_in, saved_out, in, out}) {
    close(fd);
  }
  EXPECT_TRUE(served.ok());
  std::ifstream file(dir_.path() + "/out", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(
      text.str(),
      pongLine(8) +
          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found"}})"
          "\n");
}

}  // namespace
}  // namespace fq::mcp
