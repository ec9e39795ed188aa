// Shell completion: the replies of the hidden request command and the scripts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tree.h"

namespace fq::cli {
namespace {

using CompletionReply = TreeTest;

// Sends completion requests through the same Run path as ordinary commands and compares the whole
// reply, then looks for key lines in the generated shell scripts. A reply has one line per choice,
// with a tab before the description, and closes with a colon and a number. The scripts are the
// callers of these requests, so the request names tested here and those found in the scripts must
// stay the same.
TEST_F(CompletionReply, RepliesWithChoicesAndADirective) {
  struct Case {
    std::vector<std::string> words;
    std::string reply;
  };

  // The last word is the one being completed, and an empty last word means that a new one has just
  // begun. That is why "run" followed by "" gives :0, while the same after "p.yaml" gives :4: the
  // single argument is already there. For "--mode=sa" the reply is the bare value "safe", without
  // the flag in front. An unknown command gets an empty list, not an error.
  const Case cases[] = {
      {{""},
       "completion\tGenerate the autocompletion script for the specified "
       "shell\n"
       "fail\tAlways fails\n"
       "help\tHelp about any command\n"
       "run\tRun a file\n"
       "serve\tServe requests\n"
       ":4\n"},
      {{"r"}, "run\tRun a file\n:4\n"},
      {{"--json", "s"}, "serve\tServe requests\n:4\n"},
      {{"x"}, ":4\n"},
      {{"run", "--a"}, "--approve\tAllow it\n:4\n"},
      {{"run", "-"},
       "--approve\tAllow it\n--help\thelp for run\n-h\thelp for run\n"
       "--input\tInput values\n--json\tOutput JSON\n:4\n"},
      // Given flags are not offered again, unless they repeat.
      {{"run", "--approve", "--input", "a=1", "--"},
       "--help\thelp for run\n--input\tInput values\n--json\tOutput JSON\n"
       ":4\n"},
      // The plan file: the shell offers file names.
      {{"run", ""}, ":0\n"},
      {{"run", "--input", "a=1", "p"}, ":0\n"},
      {{"run", "p.yaml", ""}, ":4\n"},
      {{"run", "--input", ""}, ":4\n"},
      {{"serve", ""}, ":4\n"},
      {{"serve", "--mode", ""}, "fast\nsafe\nslow\n:4\n"},
      {{"serve", "--mode", "s"}, "safe\nslow\n:4\n"},
      {{"serve", "--mode=sa"}, "safe\n:4\n"},
      {{"serve", "--root", ""}, ":16\n"},
      {{"serve", "--root="}, ":16\n"},
      {{"serve", "--port", ""}, ":4\n"},
      {{"help", "s"}, "serve\tServe requests\n:4\n"},
      {{"completion", ""},
       "bash\tGenerate the autocompletion script for bash\n"
       "fish\tGenerate the autocompletion script for fish\n"
       "powershell\tGenerate the autocompletion script for powershell\n"
       "zsh\tGenerate the autocompletion script for zsh\n:4\n"},
      {{"completion", "bash", "--n"},
       "--no-descriptions\tdisable completion descriptions\n:4\n"},
      {{"nosuch", ""}, ":4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::vector<std::string> args = {"__complete"};
    // The words are passed on as separate entries because joining them into one text would lose an
    // empty last word.
    args.insert(args.end(), c.words.begin(), c.words.end());
    Outcome o = Run(args);
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(o.out, c.reply);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(CompletionReply, TheAliasLeavesOutDescriptions) {
  Outcome o = Run({"__completeNoDesc", "run", "--a"});
  EXPECT_EQ(o.out, "--approve\n:4\n");
  // With no word at all the request answers as it would for one empty word, listing the visible
  // commands.
  o = Run({"__completeNoDesc"});
  EXPECT_EQ(o.out, "completion\nfail\nhelp\nrun\nserve\n:4\n");
}

TEST_F(CompletionReply, ScriptsNameTheProgramAndTheRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string must_hold;
  };

  // The blank after "__complete" in the expected text matters: without it the check would also
  // accept a script that calls __completeNoDesc.
  const Case cases[] = {
      {{"completion", "bash"}, "complete -F _tool_complete tool\n"},
      {{"completion", "bash"}, "\"${COMP_WORDS[0]}\" __complete "},
      {{"completion", "bash", "--no-descriptions"},
       "\"${COMP_WORDS[0]}\" __completeNoDesc "},
      {{"completion", "zsh"}, "#compdef tool\n"},
      {{"completion", "zsh"}, "compdef _tool tool\n"},
      {{"completion", "zsh", "--no-descriptions"}, " __completeNoDesc "},
      {{"completion", "fish"}, "complete -c tool -f -a '(__tool_complete)'\n"},
      {{"completion", "fish", "--no-descriptions=true"},
       "$program __completeNoDesc $words"},
      {{"completion", "powershell"},
       "Register-ArgumentCompleter -CommandName 'tool' -Native"},
      {{"completion", "powershell"}, "& $Program __complete @Words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Run(c.args);
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find(c.must_hold), std::string::npos) << o.out;
    // These marks must have been replaced by real names in the finished script. The "@Words" in
    // the PowerShell case is not one of them; it is that shell's own syntax for passing a list as
    // separate arguments.
    for (const char* placeholder : {"@PROG@", "@FUNC@", "@REQUEST@"}) {
      EXPECT_EQ(o.out.find(placeholder), std::string::npos) << placeholder;
    }
  }
  Outcome o = Run({"completion", "bash", "extra"});
  EXPECT_EQ(o.error, "unknown command \"extra\" for \"tool completion bash\"");
}

// The shell commands have a handler, so their usage line ends in " [flags]";
// the completion command itself only groups them.
TEST_F(CompletionReply, ShellCommandsShowTheirFlagsInTheUsageLine) {
  for (std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    Outcome o = Run({"completion", shell, "--help"});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_NE(o.out.find("Usage:\n  tool completion " + shell + " [flags]\n"),
              std::string::npos)
        << o.out;
  }
  Outcome o = Run({"completion", "--help"});
  // The expected text runs on to the empty line, so an added " [flags]" or a second usage line
  // would make the search fail.
  EXPECT_NE(o.out.find("Usage:\n  tool completion [command]\n\n"),
            std::string::npos)
      << o.out;
}

}  // namespace
}  // namespace fq::cli
