// The command-line parser: a tree of commands with flags and
// positional-argument rules, generated help and usage text, the error and
// unknown-command blocks, and the help and shell-completion subcommands it adds
// to every tree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.h"

namespace fq::cli {

// Where the parser and its own subcommands write help, usage and errors.
struct Streams {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// The process's standard output and standard error; each block in one write.
Streams StdStreams();

enum class FlagKind { kBool, kString, kStringArray, kInt64 };

// One flag, bound to the variable that receives its value.
struct Flag {
  using Target =
      std::variant<bool*, std::string*, std::vector<std::string>*, int64_t*>;

  std::string name;
  char shorthand = 0;  // 0 when the flag has no one-letter form
  std::string usage;
  std::string default_text;  // the default as help shows it
  Target target;
  bool changed = false;
  // What shell completion offers for the value: these words, else directories
  // when value_is_dir, else nothing.
  std::vector<std::string> value_words;
  bool value_is_dir = false;

  FlagKind kind() const { return static_cast<FlagKind>(target.index()); }

  // Parses and stores the value of one occurrence. The error is the reason
  // alone, such as `parsing "x": invalid syntax`; a string
  // array appends, after dropping its default on the first occurrence.
  Expected<void> Set(std::string_view value);
};

// The flags one command defines, in definition order. Registering stores the
// default in the target.
class FlagSet {
 public:
  Flag& Bool(bool* target, std::string name, bool def, std::string usage);
  Flag& String(std::string* target, std::string name, std::string def,
               std::string usage);
  Flag& StringArray(std::vector<std::string>* target, std::string name,
                    std::string usage);
  Flag& Int64(int64_t* target, std::string name, int64_t def,
              std::string usage);

  // nullptr when there is no such flag.
  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char c) const;

  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }

 private:
  Flag& add(std::string name, std::string usage, std::string default_text,
            Flag::Target target);

  std::vector<std::unique_ptr<Flag>> flags_;
};

// How many positional arguments a command accepts.
struct Args {
  enum class Kind {
    kAny,      // any words; at the root of a tree they must name a subcommand
    kExactly,  // "accepts %d arg(s), received %d"
    kNone,     // "unknown command %q for %q" for the first word
  };
  Kind kind = Kind::kAny;
  int count = 0;
};

inline Args ExactArgs(int n) {
  return {Args::Kind::kExactly, n};
}

inline Args NoArgs() {
  return {Args::Kind::kNone, 0};
}

class Command {
 public:
  // Runs the command with its positional arguments and returns the exit status
  // of a command that finished; an error ends the command with the error block.
  using Handler = std::function<Expected<int>(
      Command& cmd, const std::vector<std::string>& args, const Streams& io)>;

  Command(std::string use, std::string short_help)
      : use(std::move(use)), short_help(std::move(short_help)) {}

  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;  // the name, then the argument synopsis: "run <plan.yaml>"
  std::string short_help;
  std::string long_help;
  std::string version;  // when set, --version prints "<name> <version>"
  std::vector<std::string> aliases;
  bool hidden = false;
  bool disable_flag_parsing = false;  // the handler gets every word as it is
  bool disable_flags_in_use_line = false;
  Args args;
  Handler handler;

  FlagSet& Flags() { return flags_; }  // this command's own flags

  FlagSet& PersistentFlags() { return persistent_flags_; }  // also on children

  Command& AddCommand(std::unique_ptr<Command> child);

  std::string Name() const;
  // The names from the root down, separated by blanks.
  std::string CommandPath() const;

  // The name or alias by which the command was found.
  const std::string& CalledAs() const { return called_as_; }

  Command* Parent() const { return parent_; }

  Command& Root();

  const std::vector<std::unique_ptr<Command>>& Commands() const {
    return commands_;
  }

  // The child named or aliased by word, or nullptr.
  Command* FindChild(std::string_view word);

  bool Runnable() const { return static_cast<bool>(handler); }

  // Shown in help and offered by completion and suggestions. The parser's
  // help command is shown and completed but never suggested.
  bool IsAvailable() const;
  bool IsHelpCommand() const;
  bool HasAvailableSubCommands() const;

  // Every flag this command accepts: its own, its persistent ones and those
  // its ancestors make persistent.
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShorthand(char c) const;
  std::vector<const Flag*> LocalFlags() const;
  std::vector<const Flag*> InheritedFlags() const;

  // Adds -h/--help ("help for <name>") to this command and its descendants.
  void AddHelpFlags();

  bool HelpRequested() const { return help_requested_; }

  // Adds --version ("version for <name>") to a command that has a version.
  void AddVersionFlag();

  bool VersionRequested() const { return version_requested_; }

  std::string UseLine() const;
  std::string UsageString() const;
  std::string HelpString() const;

 private:
  template <class Find>
  Flag* lookupInherited(Find find) const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  FlagSet flags_;
  FlagSet persistent_flags_;
  bool help_requested_ = false;
  bool version_requested_ = false;
  std::string called_as_;
  size_t max_child_name_ = 0;
};

// Runs the tree on the arguments that follow the program name: adds the help,
// completion and hidden completion-request subcommands, finds the command,
// parses its flags, then shows help or runs the handler. Returns the exit
// status of a finished command, or the error that ended it after its block was
// written to io.err; the caller writes the error's text once more.
Expected<int> Execute(Command& root, const std::vector<std::string>& args,
                      const Streams& io);

}  // namespace fq::cli
