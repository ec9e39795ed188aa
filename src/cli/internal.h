// Pieces shared by the parser's source files: value parsing, flag parsing,
// command lookup, help-text helpers and the completion subcommands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "cli/cli.h"

namespace fq::cli {

// The usual true and false forms: 1 t T true TRUE True, 0 f F false FALSE
// False.
Expected<bool> parseBool(std::string_view s);

// A 64-bit signed integer: optional sign, then decimal, 0x hexadecimal, 0o or
// a leading 0 octal, 0b binary; underscores only between digits.
Expected<int64_t> parseInt64(std::string_view s);

// Sets the command's flags from the words and returns the positional ones.
// Flags and positional words may mix; "--" ends the flags.
Expected<std::vector<std::string>> parseFlags(
    Command& cmd, const std::vector<std::string>& words);

// The flag lines of a help section, sorted by name, help texts in one column.
std::string flagUsages(std::vector<const Flag*> flags);

// A command found for the words, and the words left for it (its flags and
// positional arguments).
struct Found {
  Command* cmd;
  std::vector<std::string> args;
};

// Walks down the tree by the first non-flag word at each level.
Found findCommand(Command& root, const std::vector<std::string>& words);

// The error for words left at the root that name no command, with suggestions.
Expected<void> checkUnknownCommand(const Found& found);

// Names of available subcommands within edit distance two of word, or that
// begin with it, ignoring case.
std::vector<std::string> suggestionsFor(const Command& cmd,
                                        std::string_view word);

// The list as "%#q" writes it: [`a` `b`], a word that cannot be back-quoted
// in double quotes instead.
std::string backquoteList(const std::vector<std::string>& words);

// One byte as a quoted character, as "%q" writes a character: 'x', '\n'.
std::string quoteChar(unsigned char c);

// Text without trailing Unicode white space.
std::string_view trimRight(std::string_view s);

// The "completion" command with one subcommand per shell, and the hidden
// command that answers the scripts' requests.
std::unique_ptr<Command> newCompletionCmd(const std::string& program);
std::unique_ptr<Command> newCompleteRequestCmd();

// The words a script's request offers for the last word, "value\tdescription"
// lines then ":<directive>".
std::string completionReply(Command& root,
                            const std::vector<std::string>& words,
                            bool descriptions);

// A shell's script with the placeholders @PROG@ (the program), @FUNC@ (the
// program as a function name) and @REQUEST@ (the request command).
std::string completionScriptTemplate(std::string_view shell);

// The completion script for a shell ("bash", "zsh", "fish", "powershell").
std::string completionScript(std::string_view shell, const std::string& program,
                             bool descriptions);

}  // namespace fq::cli
