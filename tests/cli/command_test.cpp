// Commands: dispatch, argument checks, the generated help and usage texts, the
// error and unknown-command blocks, suggestions and the help command.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal.h"
#include "tree.h"

namespace fq::cli {
namespace {

// Compares the complete terminal output of a small command tree with fixed texts. The usage
// constants serve both sides: help tests expect them on standard output after the long text, error
// tests on standard error after the error line. Tests on the TreeTest fixture mostly call Run and
// read the Outcome it returns, together with values_.ran, which shows whether a handler was
// reached. The last two tests call the quoting helpers directly, without a tree.
const char kRootUsage[] =
    "Usage:\n"
    "  tool [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  fail        Always fails\n"
    "  help        Help about any command\n"
    "  run         Run a file\n"
    "  serve       Serve requests\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for tool\n"
    "      --json   Output JSON\n"
    "\n"
    "Use \"tool [command] --help\" for more information about a command.\n";

// Flags are listed by long name, so --help stands between --approve and --input, and the
// descriptions line up after the widest entry. --json belongs to the root: it stands under "Flags"
// in kRootUsage but under "Global Flags" for a subcommand.
const char kRunUsage[] =
    "Usage:\n"
    "  tool run <file> [flags]\n"
    "\n"
    "Flags:\n"
    "      --approve             Allow it\n"
    "  -h, --help                help for run\n"
    "      --input stringArray   Input values\n"
    "\n"
    "Global Flags:\n"
    "      --json   Output JSON\n";

// A default is shown only when there is something to show: text in quotes, numbers bare, and
// nothing for --root, whose default is empty.
const char kServeUsage[] =
    "Usage:\n"
    "  tool serve [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help          help for serve\n"
    "      --mode string   Mode (default \"fast\")\n"
    "      --port int      Port to listen on (default 8080)\n"
    "      --root string   Root dir\n"
    "\n"
    "Global Flags:\n"
    "      --json   Output JSON\n";

using HelpText = TreeTest;

TEST_F(HelpText, ShowsLongTextThenUsageOnStandardOutput) {
  const std::string root_help =
      "Tool \u2014 does things.\n\n" + std::string(kRootUsage);

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };

  // Help comes before the argument count: run accepts one argument, yet "run -h a b c" prints help
  // instead of an error. The flag may also stand before the command it asks about, as in "-h run",
  // and words after a found topic are ignored, as in "help run extra".
  const Case cases[] = {
      {{}, root_help},
      {{"--help"}, root_help},
      {{"-h"}, root_help},
      {{"help"}, root_help},
      {{"--json"}, root_help},
      {{"run", "--help"}, "Run a file\n\n" + std::string(kRunUsage)},
      {{"run", "-h", "a", "b", "c"}, "Run a file\n\n" + std::string(kRunUsage)},
      {{"-h", "run"}, "Run a file\n\n" + std::string(kRunUsage)},
      {{"help", "run"}, "Run a file\n\n" + std::string(kRunUsage)},
      {{"help", "run", "extra"}, "Run a file\n\n" + std::string(kRunUsage)},
      {{"serve", "--help"}, "Serve requests\n\n" + std::string(kServeUsage)},
      {{"help", "--json", "serve"},
       "Serve requests\n\n" + std::string(kServeUsage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Run(c.args);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    // An empty ran proves that asking for help on run or serve did not also execute the command.
    EXPECT_EQ(values_.ran, "");
  }
}

TEST_F(HelpText, HelpCommandAndCompletionHaveTheirOwnHelp) {
  Outcome o = Run({"help", "help"});
  EXPECT_EQ(o.out,
            "Help provides help for any command in the application.\n"
            "Simply type tool help [path to command] for full details.\n"
            "\n"
            "Usage:\n"
            "  tool help [command] [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for help\n"
            "\n"
            "Global Flags:\n"
            "      --json   Output JSON\n");

  // A command without a handler shows its help, whatever words follow.
  for (auto args : std::vector<std::vector<std::string>>{
           {"completion"}, {"completion", "nosuchshell"}}) {
    o = Run(args);
    EXPECT_EQ(o.out,
              "Generate the autocompletion script for tool for the specified "
              "shell.\n"
              "See each sub-command's help for details on how to use the "
              "generated script.\n"
              "\n"
              "Usage:\n"
              "  tool completion [command]\n"
              "\n"
              "Available Commands:\n"
              "  bash        Generate the autocompletion script for bash\n"
              "  fish        Generate the autocompletion script for fish\n"
              "  powershell  Generate the autocompletion script for "
              "powershell\n"
              "  zsh         Generate the autocompletion script for zsh\n"
              "\n"
              "Flags:\n"
              "  -h, --help   help for completion\n"
              "\n"
              "Global Flags:\n"
              "      --json   Output JSON\n"
              "\n"
              "Use \"tool completion [command] --help\" for more information "
              "about a command.\n");
    EXPECT_EQ(o.err, "");
  }

  o = Run({"completion", "bash", "--help"});
  // Only the usage part is compared here, so the long text of the bash command can change without
  // touching this test.
  EXPECT_NE(o.out.find("Usage:\n"
                       "  tool completion bash [flags]\n"
                       "\n"
                       "Flags:\n"
                       "  -h, --help              help for bash\n"
                       "      --no-descriptions   disable completion "
                       "descriptions\n"),
            std::string::npos)
      << o.out;
}

TEST_F(HelpText, UnknownTopicListsTheWordsThenRootUsageAndSucceeds) {
  struct Case {
    std::vector<std::string> args;
    std::string topic;
  };

  // A topic word is put in backquotes when it can stand there unchanged, which includes a tab and
  // valid UTF-8. A backquote, a line feed or an invalid byte forces double quotes with escapes, so
  // the line feed appears as a backslash and an n, and the byte FF as \xff.
  const Case cases[] = {
      {{"help", "nope"}, "[`nope`]"},
      {{"help", "nope", "more"}, "[`nope` `more`]"},
      {{"help", "a`b"}, "[\"a`b\"]"},
      {{"help", "tab\there"}, "[`tab\there`]"},
      {{"help", "new\nline"}, "[\"new\\nline\"]"},
      {{"help", "caf\xC3\xA9"}, "[`caf\xC3\xA9`]"},
      {{"help", "bad\xFF"}, "[\"bad\\xff\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    Outcome o = Run(c.args);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Unknown help topic " + c.topic + "\n" + kRootUsage);
  }
}

// In kRootUsage the descriptions start 12 characters after the names do, which leaves two blanks
// after "completion". Here the longest name has 19 characters, so the column becomes 20 wide and
// "completion", with 10, is followed by ten blanks. That entry appears although the test itself
// adds only one child.
TEST_F(HelpText, NameColumnWidensForLongNames) {
  auto root = std::make_unique<Command>("top", "Top");
  auto child = std::make_unique<Command>("a-very-long-command", "Long one");
  child->handler = [](Command&, const std::vector<std::string>&,
                      const Streams&) -> Expected<int> { return 0; };
  // The handler has to be set before this line, because the move hands the child over and leaves
  // the local pointer empty.
  root->AddCommand(std::move(child));
  std::string out;
  // The first stream appends to out by reference, so out must outlive io; the second discards
  // error output.
  Streams io{[&out](std::string_view s) { out += s; }, [](std::string_view) {}};
  ASSERT_TRUE(Execute(*root, {}, io).ok());
  // The longest name is followed by one blank.
  EXPECT_NE(out.find("\n  a-very-long-command Long one\n"
                     "  completion          Generate"),
            std::string::npos)
      << out;
}

using CommandDispatch = TreeTest;

TEST_F(CommandDispatch, RunsTheHandlerAndReturnsItsStatus) {
  Outcome o = Run({"serve"});
  ASSERT_TRUE(o.ok);
  // A nonzero status is still a successful Outcome. Using 7 also tells the handler's own status
  // apart from the 0 that a help run returns.
  EXPECT_EQ(o.status, 7);
  EXPECT_EQ(values_.ran, "serve");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

// The error block: "Error:" with the text, the usage, an empty line.
TEST_F(CommandDispatch, ErrorsPrintTheErrorBlockOfTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string usage;
  };

  // The usage is that of the command where the check failed: "-x" is refused at the root, so the
  // root usage follows, while the others show the usage of run or serve.
  const Case cases[] = {
      {{"run"}, "accepts 1 arg(s), received 0", kRunUsage},
      {{"run", "a", "b"}, "accepts 1 arg(s), received 2", kRunUsage},
      {{"serve", "extra"},
       "unknown command \"extra\" for \"tool serve\"",
       kServeUsage},
      {{"serve", "--port", "x"},
       "invalid argument \"x\" for \"--port\" flag: "
       "parsing \"x\": invalid syntax",
       kServeUsage},
      {{"-x"}, "unknown shorthand flag: 'x' in -x", kRootUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Run(c.args);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.err, "Error: " + c.error + "\n" + c.usage + "\n");
    EXPECT_EQ(o.out, "");
    // Flags and argument counts are checked before the handler is called, so a refused command
    // line has no side effects.
    EXPECT_EQ(values_.ran, "");
  }
}

// The command line is valid here and the failure comes from the handler itself, yet the user sees
// the same block, usage included.
TEST_F(CommandDispatch, AHandlerErrorPrintsTheErrorBlock) {
  Outcome o = Run({"fail"});
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.error, "boom");
  EXPECT_EQ(o.err,
            "Error: boom\n"
            "Usage:\n"
            "  tool fail [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for fail\n"
            "\n"
            "Global Flags:\n"
            "      --json   Output JSON\n"
            "\n");
}

TEST_F(CommandDispatch, UnknownCommandPrintsSuggestionsWithoutUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string suggestions;
  };

  // "ful" is two edits away from both run (f to r, l to n) and fail (u to a, then an added i), so
  // both are offered, and run comes first although the usage list is alphabetical. "se" and "comp"
  // match as beginnings of a name, and "RUN" and "Serv" show that case does not matter.
  const Case cases[] = {
      {{"rnu", "p"}, "\n\nDid you mean this?\n\trun\n"},
      {{"RUN"}, "\n\nDid you mean this?\n\trun\n"},
      {{"se"}, "\n\nDid you mean this?\n\tserve\n"},
      {{"Serv"}, "\n\nDid you mean this?\n\tserve\n"},
      {{"comp"}, "\n\nDid you mean this?\n\tcompletion\n"},
      {{"ful"}, "\n\nDid you mean this?\n\trun\n\tfail\n"},
      {{"--json", "xyzzy"}, ""},
      // The help command is never suggested, nor are hidden commands.
      {{"hlep"}, ""},
      {{"__comp"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Run(c.args);
    ASSERT_FALSE(o.ok);
    // The unknown word is normally the last argument, as in "--json xyzzy". The first case has an
    // argument after it, and its "p" is the mark for taking the first word instead, so a new case
    // with a trailing argument must also end in "p".
    std::string word = c.args.back() == "p" ? c.args[0] : c.args.back();
    std::string error =
        "unknown command \"" + word + "\" for \"tool\"" + c.suggestions;
    EXPECT_EQ(o.error, error);
    // Suggestions end in a line feed of their own, so an empty line separates them from the "Run"
    // hint; without suggestions the hint follows directly.
    EXPECT_EQ(o.err, "Error: " + error + "\nRun 'tool --help' for usage.\n");
    EXPECT_EQ(o.out, "");
  }
}

TEST(BackquoteList, QuotesWhatCannotBeBackquoted) {
  EXPECT_EQ(backquoteList({}), "[]");
  EXPECT_EQ(backquoteList({"a", "b c"}), "[`a` `b c`]");
  // EF BB BF is valid UTF-8 for U+FEFF, but the character is invisible, so it is escaped rather
  // than put in backquotes. The same holds for DEL below, which is written as a byte escape.
  EXPECT_EQ(backquoteList({"\xEF\xBB\xBFx"}), "[\"\\ufeffx\"]");
  EXPECT_EQ(backquoteList({"del\x7F"}), "[\"del\\x7f\"]");
}

TEST(QuoteChar, WritesOneCharacterInSingleQuotes) {
  struct Case {
    unsigned char c;
    std::string quoted;
  };

  const Case cases[] = {{'x', "'x'"},        {'"', "'\"'"},
                        {'\'', "'\\''"},     {'\\', "'\\\\'"},
                        {'\n', "'\\n'"},     {0x01, "'\\x01'"},
                        {0x80, "'\\u0080'"}, {0xE9, "'\xC3\xA9'"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quoteChar(c.c), c.quoted);
  }
}

}  // namespace
}  // namespace fq::cli
