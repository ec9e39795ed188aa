// The command line as users meet it: help, usage, the error and unknown-command
// blocks, flag errors and exit statuses, from the built binary.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"

namespace fq::e2e {
namespace {

// The tests start the built binary, some with text on its standard input, and compare its two
// output streams and exit status with texts put together here. Requested help goes to standard
// output with status 0, while a rejected command line leaves standard output empty and ends with
// status 1. The usage strings serve both sides: help puts a description before them, and
// ErrorBlock puts the error around them. A change to a command's flags therefore has to be made in
// its usage string once.
const std::string kRootUsage =
    "Usage:\n"
    "  farrowquill [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  dry-run     Show what would be executed without running\n"
    "  explain     Show resolved plan steps without executing\n"
    "  help        Help about any command\n"
    "  mcp         Start MCP server (stdio or SSE transport)\n"
    "  run         Execute a plan\n"
    "  validate    Validate a plan file\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for farrowquill\n"
    "      --json      Output raw JSON\n"
    "      --version   version for farrowquill\n"
    "\n"
    "Use \"farrowquill [command] --help\" for more information about a "
    "command.\n";

// The same usage text follows the long description in help and the error line in an error block,
// so it is kept apart from this sentence.
const std::string kRootHelp =
    "FarrowQuill \u2014 validate, dry-run, and safely run multi-step YAML "
    "workflows.\n\n" +
    kRootUsage;

// Has to stay above the usage strings that append it: strings at namespace scope are initialised
// in the order of their definitions in a file. Its leading newline makes the blank line between
// the two flag sections.
const std::string kGlobalFlags =
    "\n"
    "Global Flags:\n"
    "      --json   Output raw JSON\n";

// --json is listed under Global Flags because it belongs to the root; in kRootUsage the same flag
// stands among the root's own. The description column is set by the longest flag, "--input
// stringArray", so a longer one would shift the other lines.
const std::string kRunUsage =
    "Usage:\n"
    "  farrowquill run <plan.yaml> [flags]\n"
    "\n"
    "Flags:\n"
    "      --approve             Allow destructive steps\n"
    "  -h, --help                help for run\n"
    "      --input stringArray   Input values (key=value)\n" +
    kGlobalFlags;

// Has no --approve, which run alone accepts among the commands that take a plan.
const std::string kDryRunUsage =
    "Usage:\n"
    "  farrowquill dry-run <plan.yaml> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                help for dry-run\n"
    "      --input stringArray   Input values (key=value)\n" +
    kGlobalFlags;

const std::string kExplainUsage =
    "Usage:\n"
    "  farrowquill explain <plan.yaml> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                help for explain\n"
    "      --input stringArray   Input values (key=value)\n" +
    kGlobalFlags;

// Has no --input either, which is why "validate plan.yaml --input a=b" is expected to fail as an
// unknown flag.
const std::string kValidateUsage =
    "Usage:\n"
    "  farrowquill validate <plan.yaml> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for validate\n" +
    kGlobalFlags;

// Flags that take a value show its type after the name, and switches such as --plans-only show
// none. A string default is quoted and a number is not; --plans shows no default.
const std::string kMcpUsage =
    "Usage:\n"
    "  farrowquill mcp [flags]\n"
    "\n"
    "Flags:\n"
    "      --allow-private-hosts   Let tool callers' values send HTTP requests "
    "to loopback, private and link-local addresses\n"
    "  -h, --help                  help for mcp\n"
    "      --pending-mib int       MiB of HTTP responses waiting to be written "
    "past which new requests get 503 (default 256)\n"
    "      --plans string          Directory containing plan YAML files to "
    "expose as tools\n"
    "      --plans-only            Serve only the plans of --plans, no "
    "built-in "
    "tools\n"
    "      --port int              Port for SSE transport (default 19100) "
    "(default 19100)\n"
    "      --transport string      Transport mode: stdio or sse (default "
    "\"stdio\")\n"
    "      --write-timeout int     Seconds an HTTP response may make no "
    "progress before its connection closes (default 10)\n" +
    kGlobalFlags;

// The error block, then the error's text once more.
std::string ErrorBlock(const std::string& error, const std::string& usage) {
  // usage already ends in a newline, so the "\n" after it leaves a blank line. With the error
  // "boom" the block is "Error: boom", the usage, an empty line and "boom".
  return "Error: " + error + "\n" + usage + "\n" + error + "\n";
}

using HelpOutput = BinaryTest;

// Help comes before the check of the argument count: "run --help" succeeds without the file that
// run requires. With "run plan.yaml -h" the plan is not executed, and no such file is written
// here.
TEST_F(HelpOutput, GoesToStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };

  // The root without a command prints its help, and --json alone does not change that. The flag is
  // also accepted before "help".
  const Case cases[] = {
      {{}, kRootHelp},
      {{"--help"}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"--json"}, kRootHelp},
      {{"run", "--help"}, "Execute a plan\n\n" + kRunUsage},
      {{"help", "run"}, "Execute a plan\n\n" + kRunUsage},
      {{"run", "plan.yaml", "-h"}, "Execute a plan\n\n" + kRunUsage},
      {{"dry-run", "--help"},
       "Show what would be executed without running\n\n" + kDryRunUsage},
      {{"explain", "-h"},
       "Show resolved plan steps without executing\n\n" + kExplainUsage},
      {{"help", "validate"}, "Validate a plan file\n\n" + kValidateUsage},
      {{"mcp", "--help"},
       "Start MCP server (stdio or SSE transport)\n\n" + kMcpUsage},
      {{"--json", "help", "mcp"},
       "Start MCP server (stdio or SSE transport)\n\n" + kMcpUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = Run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// The topic's words are listed one by one in backquotes, and the root's usage follows. The status
// is 0 although the text goes to standard error, unlike for an unknown command.
TEST_F(HelpOutput, UnknownTopicGoesToStandardErrorWithStatusZero) {
  Ran r = Run({"help", "deploy", "now"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Unknown help topic [`deploy` `now`]\n" + kRootUsage);
  EXPECT_EQ(r.status, 0);
}

using VersionFlag = BinaryTest;

// The text help2man and bug reports read: the name, the project version and,
// from a checkout, the revision the binary was built from.
TEST_F(VersionFlag, PrintsNameAndVersionWithStatusZero) {
  // --json is accepted beside --version but does not change the output format.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--version"}, {"--json", "--version"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Ran r = Run(args);
    // regex_match must cover the whole output, so extra text before or after fails. The revision
    // part is optional: both "farrowquill 0.2.0" and "farrowquill 0.2.0 (git 1a2b-modified)" match
    // when a newline follows.
    EXPECT_TRUE(std::regex_match(
        r.out,
        std::regex(
            "farrowquill 0\\.2\\.0( \\(git [0-9a-f]+(-modified)?\\))?\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(VersionFlag, AgreesWithTheToolServersVersion) {
  std::string version = Run({"--version"}).out;
  // "farrowquill " is 12 characters long, and the version ends at the next space or newline. In
  // "farrowquill 0.2.0\n" that is position 17, so 17 - 12 = 5 characters are kept: "0.2.0". A
  // revision in parentheses is cut off.
  version = version.substr(12, version.find_first_of(" \n", 12) - 12);
  // One request is enough, as the server ends when its input does.
  Ran r = Run({"mcp"},
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n");
  EXPECT_NE(
      r.out.find("\"serverInfo\":{\"name\":\"farrowquill\",\"version\":\"" +
                 version + "\"}"),
      std::string::npos)
      << r.out;
}

// Unlike --json, --version is not passed down to the commands, so run reports it as an unknown
// flag with its own usage.
TEST_F(VersionFlag, BelongsToTheRootOnly) {
  Ran r = Run({"run", "--version"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, ErrorBlock("unknown flag: --version", kRunUsage));
  EXPECT_EQ(r.status, 1);
}

using RejectedCommandLine = BinaryTest;

// Each rejected command line: the error block on standard error, status 1.
TEST_F(RejectedCommandLine, PrintsTheErrorBlockOfTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string usage;
  };

  // A switch does not take the next word as its value: in "--approve yes" the word counts as a
  // second argument, hence "received 2", while "--approve=maybe" does reach the parser.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it is reported as
  // out of range and not as bad syntax. Transport names are case-sensitive, and an empty one is
  // rejected too. The usage shown is that of the command named, or the root's when there is none.
  const Case cases[] = {
      {{"run"}, "accepts 1 arg(s), received 0", kRunUsage},
      {{"run", "a.yaml", "b.yaml"}, "accepts 1 arg(s), received 2", kRunUsage},
      {{"dry-run"}, "accepts 1 arg(s), received 0", kDryRunUsage},
      {{"explain", "a", "b", "c"},
       "accepts 1 arg(s), received 3",
       kExplainUsage},
      {{"--json", "validate"}, "accepts 1 arg(s), received 0", kValidateUsage},
      {{"validate", "plan.yaml", "--input", "a=b"},
       "unknown flag: --input",
       kValidateUsage},
      {{"run", "plan.yaml", "--approve", "yes"},
       "accepts 1 arg(s), received 2",
       kRunUsage},
      {{"run", "plan.yaml", "--approve=maybe"},
       "invalid argument \"maybe\" for \"--approve\" flag: "
       "parsing \"maybe\": invalid syntax",
       kRunUsage},
      {{"run", "plan.yaml", "--input"},
       "flag needs an argument: --input",
       kRunUsage},
      {{"run", "plan.yaml", "-i", "a=b"},
       "unknown shorthand flag: 'i' in -i",
       kRunUsage},
      {{"run", "---input"}, "bad flag syntax: ---input", kRunUsage},
      {{"mcp", "extra"},
       "unknown command \"extra\" for \"farrowquill mcp\"",
       kMcpUsage},
      {{"mcp", "--port", "abc"},
       "invalid argument \"abc\" for \"--port\" flag: "
       "parsing \"abc\": invalid syntax",
       kMcpUsage},
      {{"mcp", "--port=9223372036854775808"},
       "invalid argument \"9223372036854775808\" for \"--port\" flag: "
       "parsing \"9223372036854775808\": value out of range",
       kMcpUsage},
      {{"mcp", "--transport", "SSE"},
       "unknown transport \"SSE\" (must be stdio or sse)",
       kMcpUsage},
      {{"mcp", "--transport="},
       "unknown transport \"\" (must be stdio or sse)",
       kMcpUsage},
      {{"--bogus"}, "unknown flag: --bogus", kRootUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = Run(c.args);
    // Errors must not mix with output that a caller pipes onward, even when --json is given.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, ErrorBlock(c.error, c.usage));
    EXPECT_EQ(r.status, 1);
  }
}

// This block points to --help instead of printing the usage, so ErrorBlock does not fit it. The
// cases cover swapped letters, a difference in case, the beginning of a name, and a word close to
// no command, which gets no suggestion.
TEST_F(RejectedCommandLine, UnknownCommandSuggestsSimilarNames) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };

  const Case cases[] = {
      {{"rnu", "plan.yaml"},
       "unknown command \"rnu\" for \"farrowquill\"\n\nDid you mean this?\n"
       "\trun\n"},
      {{"Validate"},
       "unknown command \"Validate\" for \"farrowquill\"\n\nDid you mean "
       "this?\n\tvalidate\n"},
      {{"--json", "dry"},
       "unknown command \"dry\" for \"farrowquill\"\n\nDid you mean this?\n"
       "\tdry-run\n"},
      {{"deploy"}, "unknown command \"deploy\" for \"farrowquill\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = Run(c.args);
    EXPECT_EQ(r.out, "");
    // A text with suggestions ends in its own newline, so a blank line comes before "Run" and
    // another newline ends the output; for "deploy" the lines follow directly.
    EXPECT_EQ(r.err, "Error: " + c.error +
                         "\nRun 'farrowquill --help' for usage.\n" + c.error +
                         "\n");
    EXPECT_EQ(r.status, 1);
  }
}

using McpCommand = BinaryTest;

TEST_F(McpCommand, StdioServesUntilInputEnds) {
  // With no input to read, the server ends at once, and that counts as success.
  Ran r = Run({"mcp"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  r = Run({"--json", "mcp", "--transport", "stdio", "--plans", "."},
          "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n");
  // Looks only for the request's id, so the rest of the reply can change without breaking this
  // test.
  EXPECT_NE(r.out.find("\"id\":7"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
}

// 70000 fits the flag's integer type, so it passes parsing and fails only in the server, being
// above 65535, the highest TCP port. The failure must still be reported in the same form as a
// rejected command line.
TEST_F(McpCommand, ServerFailureEndsWithTheErrorBlock) {
  // A port no listener can have: the server logs its address, then fails.
  Ran r = Run({"mcp", "--transport", "sse", "--port", "70000"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  // If standard error has no newline, npos + 1 wraps to 0; the log line is then empty and the
  // address check below fails.
  size_t log_end = r.err.find('\n') + 1;
  EXPECT_NE(r.err.substr(0, log_end).find("127.0.0.1:70000"), std::string::npos)
      << r.err;
  std::string block = r.err.substr(log_end);
  // Must stop the test when it fails: the next lines skip the 7 characters of "Error: ", and
  // substr throws if the block is shorter than that.
  ASSERT_EQ(block.rfind("Error: ", 0), 0u) << r.err;
  // The error's wording is taken from the output itself and only has to mention the port.
  // Rebuilding the block from it then proves that the same text appears at both ends, around the
  // usage.
  std::string error = block.substr(7, block.find('\n') - 7);
  EXPECT_NE(error.find("70000"), std::string::npos) << error;
  EXPECT_EQ(block, ErrorBlock(error, kMcpUsage));
}

using CompletionScript = BinaryTest;

// Runs the generated script in a real bash, setting by hand the variables that bash fills when the
// user presses Tab.
TEST_F(CompletionScript, BashScriptCompletesCommandsFlagsAndValues) {
  // The script calls the program by the name the user typed.
  std::filesystem::path bin_dir = root_ / "bin";
  std::filesystem::create_directory(bin_dir);
  std::filesystem::create_symlink(bin_, bin_dir / "farrowquill");
  // Gives file completion a name to offer; the file's content does not matter.
  Write("plan.yaml", "");
  // check treats its last argument as the word being completed, so COMP_CWORD is the argument
  // count minus one. printf prints its format once even without candidates, so an empty result
  // shows as a single "|". The words "--transport", "=", "st" imitate how bash by default splits
  // "--transport=st" at the equals sign.
  const std::string script = R"(
PATH="$1:$PATH"
source <(farrowquill completion bash) || exit 9
check() {
  COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); COMPREPLY=()
  _farrowquill_complete
  printf '%s|' "${COMPREPLY[@]}"; echo
}
check farrowquill r
check farrowquill run --a
check farrowquill --json v
check farrowquill completion ""
check farrowquill mcp --transport ""
check farrowquill mcp --transport = st
check farrowquill run ""
check farrowquill run plan.yaml ""
check farrowquill nosuch ""
complete -p farrowquill
)";
  // The word after the script becomes $0, so the directory arrives as $1, which the script puts
  // first in PATH.
  Ran r = Spawn({"bash", "-c", script, "bash", bin_dir.string()}, "");
  // One line for each check call in order, then the registration that complete -p prints. "run"
  // offers a file for its first argument and nothing after it, and an unknown command offers
  // nothing.
  EXPECT_EQ(r.out,
            "run|\n"
            "--approve|\n"
            "validate|\n"
            "bash|fish|powershell|zsh|\n"
            "stdio|sse|\n"
            "stdio|\n"
            "plan.yaml|\n"
            "|\n"
            "|\n"
            "complete -F _farrowquill_complete farrowquill\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(CompletionScript, EveryShellGetsAScript) {
  for (std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    Ran r = Run({"completion", shell});
    EXPECT_NE(r.out.find("farrowquill"), std::string::npos);
    // The spaces are part of the search: without them the text would also match
    // "__completeNoDesc", and the two forms could not be told apart.
    EXPECT_NE(r.out.find(" __complete "), std::string::npos);
    EXPECT_EQ(r.status, 0);
    r = Run({"completion", shell, "--no-descriptions"});
    EXPECT_NE(r.out.find(" __completeNoDesc "), std::string::npos);
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
}  // namespace fq::e2e
