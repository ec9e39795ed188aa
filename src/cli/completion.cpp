// Shell completion: the "completion" command, one subcommand per shell, and
// the hidden request command through which the scripts ask for the choices.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/internal.h"

namespace fq::cli {

namespace {

// Answers a shell that asks what could come next on a command line, and prints the scripts that
// make it ask. The hidden request command passes the words to completionReply, which finds the
// command with findCommand; scan then sums up the finished words, and replyFor chooses between
// flag values, flag names, subcommands and files. The reply is plain text: one choice per line,
// then a colon with the directive. Scripts and request command share the two names here, and the
// second one asks for choices without descriptions.
constexpr char kRequestCmd[] = "__complete";
constexpr char kRequestNoDescCmd[] = "__completeNoDesc";

// Bits the scripts read from the last line of a reply.
enum Directive {
  kFiles = 0,      // no choices: the shell offers file names
  kNoFiles = 4,    // no choices: the shell offers nothing
  kDirsOnly = 16,  // the shell offers directory names
};

struct Choice {
  std::string value;
  std::string description;
};

struct Reply {
  std::vector<Choice> choices;
  // With this default an empty Reply{} means that nothing is offered, not even file names; the
  // functions below return it for that purpose.
  int directive = kNoFiles;
};

// What the words typed so far say: the flags given, the positional count,
// whether "--" ended the flags, and a flag still waiting for its value.
struct Typed {
  std::set<std::string> flags;
  size_t positional = 0;
  bool after_dashes = false;
  // Set when the last finished word is a flag still lacking its value, so the word being typed is
  // that value. It points to a flag the command tree owns.
  const Flag* pending = nullptr;
};

const Flag* flagOfWord(const Command& cmd, const std::string& w) {
  if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
    // In "--dir=x" the "=" is at 5, so 3 characters, "dir", are looked up. Without "=", npos - 2
    // is still a huge count and substr stops at the end of the word.
    return cmd.LookupFlag(std::string_view(w).substr(2, w.find('=') - 2));
  }
  // Callers have already checked the leading dash. A longer word with one dash, such as "-abc", is
  // not taken apart and gives nullptr.
  return w.size() == 2 ? cmd.LookupShorthand(w[1]) : nullptr;
}

Typed scan(const Command& cmd, const std::vector<std::string>& words) {
  Typed t;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    // A lone "-" and an empty word count as arguments, as does each word after "--". Command names
    // are not counted, because findCommand has removed them from the words.
    if (t.after_dashes || w.size() < 2 || w[0] != '-') {
      t.positional++;
    } else if (w == "--") {
      t.after_dashes = true;
    } else if (const Flag* f = flagOfWord(cmd, w)) {
      t.flags.insert(f->name);
      bool needs_value =
          f->kind() != FlagKind::kBool && w.find('=') == std::string::npos;
      // With a string flag "dir", {"--dir"} leaves the flag pending, while {"--dir", "x", "y"}
      // skips "x" as its value and counts "y" as one argument.
      if (needs_value && i + 1 == words.size()) {
        t.pending = f;
      } else if (needs_value) {
        i++;
      }
    }
  }
  return t;
}

// An empty prefix matches everything, so each candidate is offered before the first letter is
// typed.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// When no word matches and the flag takes no directory, the directive stays kNoFiles, so the shell
// does not fall back to file names.
Reply valueReply(const Flag& flag, std::string_view typed) {
  Reply r;
  for (const std::string& w : flag.value_words) {
    if (startsWith(w, typed)) {
      r.choices.push_back({w, ""});
    }
  }
  if (flag.value_is_dir) {
    r.directive = kDirsOnly;
  }
  return r;
}

Reply flagReply(const Command& cmd, const Typed& t, std::string_view typed) {
  std::vector<const Flag*> flags = cmd.LocalFlags();
  std::vector<const Flag*> inherited = cmd.InheritedFlags();
  flags.insert(flags.end(), inherited.begin(), inherited.end());
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  Reply r;
  for (const Flag* f : flags) {
    // A flag already given is offered again only when it repeats.
    if (t.flags.count(f->name) > 0 && f->kind() != FlagKind::kStringArray) {
      continue;
    }
    // A typed "-" begins both forms, "--" only the long one. Since t.flags holds long names, a
    // flag given by its letter is withheld in both forms.
    if (startsWith("--" + f->name, typed)) {
      r.choices.push_back({"--" + f->name, f->usage});
    }
    if (f->shorthand != 0 &&
        startsWith(std::string("-") + f->shorthand, typed)) {
      r.choices.push_back({std::string("-") + f->shorthand, f->usage});
    }
  }
  return r;
}

Reply subcommandReply(const Command& cmd, std::string_view typed) {
  std::vector<const Command*> children;
  for (const auto& c : cmd.Commands()) {
    // IsAvailable is false for the help command, so it has to be let in separately.
    if ((c->IsAvailable() || c->IsHelpCommand()) &&
        startsWith(c->Name(), typed)) {
      children.push_back(c.get());
    }
  }
  std::sort(
      children.begin(), children.end(),
      [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  Reply r;
  for (const Command* c : children) {
    r.choices.push_back({c->Name(), c->short_help});
  }
  return r;
}

bool wantsMoreArgs(const Command& cmd, size_t given) {
  switch (cmd.args.kind) {
    case Args::Kind::kAny:
      return true;
    case Args::Kind::kExactly:
      // With a count of 1, files are offered for the first argument (given is 0) but not for a
      // second (given is 1).
      return given < static_cast<size_t>(cmd.args.count);
    case Args::Kind::kNone:
      return false;
  }
  return false;
}

// A positional word: a subcommand name, a command for the help command, a
// file for a command that takes more arguments, or nothing.
Reply positionalReply(Command& cmd, const Typed& t, std::string_view typed) {
  // Subcommands take precedence over the argument rule: once a positional word stands before the
  // typed one, nothing more is offered, even if the command accepts any words.
  if (cmd.HasAvailableSubCommands()) {
    return t.positional == 0 ? subcommandReply(cmd, typed) : Reply{};
  }
  if (cmd.IsHelpCommand()) {
    // IsHelpCommand is true only for a child of the root, so Parent() is not null here. The names
    // offered are those of the root's children.
    return t.positional == 0 ? subcommandReply(*cmd.Parent(), typed) : Reply{};
  }
  Reply r;
  if (cmd.Runnable() && wantsMoreArgs(cmd, t.positional)) {
    r.directive = kFiles;
  }
  return r;
}

Reply replyFor(Command& cmd, const std::vector<std::string>& before,
               const std::string& typed) {
  if (cmd.disable_flag_parsing) {
    return {};
  }
  Typed t = scan(cmd, before);
  // Has to come before the dash test: after "--dir", even a word that starts with "-" is the
  // flag's value.
  if (t.pending != nullptr) {
    return valueReply(*t.pending, typed);
  }
  // After "--", a word with a leading dash is an ordinary argument and goes on to positionalReply.
  bool flag_word = !t.after_dashes && typed.size() >= 1 && typed[0] == '-';
  size_t eq = typed.find('=');
  if (flag_word && eq != std::string::npos) {
    const Flag* f = flagOfWord(cmd, typed);
    // For "--dir=sr" the part matched is "sr", and the choices hold the value alone, without
    // "--dir=" before it. An unknown flag or a bool one gets the empty reply.
    return f != nullptr && f->kind() != FlagKind::kBool
               ? valueReply(*f, std::string_view(typed).substr(eq + 1))
               : Reply{};
  }
  if (flag_word) {
    return flagReply(cmd, t, typed);
  }
  return positionalReply(cmd, t, typed);
}

// The scripts' function names may hold letters, digits and "_" only.
std::string functionName(const std::string& program) {
  // Works byte by byte and keeps the length: "my-app" becomes "my_app", and a character of two
  // UTF-8 bytes becomes "__".
  std::string out = program;
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '_';
    c = ok ? c : '_';
  }
  return out;
}

std::string loadingHelp(std::string_view shell, const std::string& p) {
  if (shell == "bash") {
    return "To load completions in the current shell session:\n\n"
           "\tsource <(" +
           p +
           " completion bash)\n\n"
           "To load them in every new session, save the script where "
           "bash-completion finds it,\nfor example:\n\n"
           "\t" +
           p + " completion bash > /etc/bash_completion.d/" + p + "\n";
  }
  if (shell == "zsh") {
    return "To load completions in the current shell session (compinit must "
           "have run):\n\n"
           "\tsource <(" +
           p +
           " completion zsh)\n\n"
           "To load them in every new session, save the script as _" +
           p +
           " in a directory\nof your fpath, for example:\n\n"
           "\t" +
           p + " completion zsh > \"${fpath[1]}/_" + p + "\"\n";
  }
  if (shell == "fish") {
    return "To load completions in the current shell session:\n\n"
           "\t" +
           p +
           " completion fish | source\n\n"
           "To load them in every new session:\n\n"
           "\t" +
           p + " completion fish > ~/.config/fish/completions/" + p + ".fish\n";
  }
  // Any shell name not matched above ends here, so a shell added to newCompletionCmd needs its own
  // branch or it shows the PowerShell text.
  return "To load completions in the current shell session:\n\n"
         "\t" +
         p +
         " completion powershell | Out-String | Invoke-Expression\n\n"
         "To load them in every new session, add the output of the above "
         "command\nto your PowerShell profile.\n";
}

std::unique_ptr<Command> newShellCmd(const std::string& shell,
                                     const std::string& program) {
  auto cmd = std::make_unique<Command>(
      shell, "Generate the autocompletion script for " + shell);
  cmd->long_help = "Generate the autocompletion script for the " + shell +
                   " shell.\n\n" + loadingHelp(shell, program) +
                   "\nYou will need to start a new shell for this setup to "
                   "take effect.\n";
  cmd->args = NoArgs();
  // The handler owns the flag's variable, so it lives as long as the command.
  auto no_descriptions = std::make_shared<bool>(false);
  cmd->Flags().Bool(no_descriptions.get(), "no-descriptions", false,
                    "disable completion descriptions");
  // The flag holds a bare pointer to the bool, so replacing this handler would free the variable
  // the flag still writes to. The capture is shared because std::function needs a handler that can
  // be copied.
  cmd->handler = [no_descriptions](Command& c, const std::vector<std::string>&,
                                   const Streams& io) -> Expected<int> {
    // The command's own name selects the script template, so its use text has to begin with the
    // plain shell name. The flag is read here, when the command runs, and not when it is built.
    io.out(completionScript(c.Name(), c.Root().Name(), !*no_descriptions));
    return 0;
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newCompletionCmd(const std::string& program) {
  auto cmd = std::make_unique<Command>(
      "completion",
      "Generate the autocompletion script for the specified shell");
  cmd->long_help = "Generate the autocompletion script for " + program +
                   " for the specified shell.\n"
                   "See each sub-command's help for details on how to use "
                   "the generated script.\n";
  // The parent has no handler; it counts as available through these children alone.
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    cmd->AddCommand(newShellCmd(shell, program));
  }
  return cmd;
}

std::unique_ptr<Command> newCompleteRequestCmd() {
  auto cmd = std::make_unique<Command>(
      std::string(kRequestCmd) + " [command-line]",
      "Request shell completion choices for the specified command-line");
  cmd->long_help = std::string(kRequestCmd) +
                   " is a special command that is used by the shell "
                   "completion logic\nto request completion choices for the "
                   "specified command-line.";
  cmd->aliases = {kRequestNoDescCmd};
  cmd->hidden = true;
  // The words are those of the line being completed, so flags among them belong to another command
  // and must reach the handler untouched.
  cmd->disable_flag_parsing = true;
  cmd->disable_flags_in_use_line = true;
  cmd->handler = [](Command& c, const std::vector<std::string>& args,
                    const Streams& io) -> Expected<int> {
    // Both names lead to this handler, and the one the script called decides whether descriptions
    // are sent.
    io.out(completionReply(c.Root(), args, c.CalledAs() != kRequestNoDescCmd));
    return 0;
  };
  return cmd;
}

std::string completionReply(Command& root,
                            const std::vector<std::string>& words,
                            bool descriptions) {
  std::string typed = words.empty() ? "" : words.back();
  // The last word is still being typed and is kept apart, even when it is empty. For no words at
  // all, end() - 1 would be invalid, so the range is then empty.
  std::vector<std::string> before(
      words.begin(), words.empty() ? words.end() : words.end() - 1);
  // Searched without the typed word: {"run"} completes the name "run" at the root, while {"run",
  // ""} is already inside that command.
  Found found = findCommand(root, before);
  // An unknown command at the root gives the empty reply, so the shell sees ":4" alone and no
  // error text.
  Reply reply = checkUnknownCommand(found).ok()
                    ? replyFor(*found.cmd, found.args, typed)
                    : Reply{};
  std::string out;
  for (const Choice& c : reply.choices) {
    out += c.value;
    // The tab separates value and description: "run" described as "Run a plan" gives "run", a tab,
    // "Run a plan". Without a description the tab is left out too.
    if (descriptions && !c.description.empty()) {
      out += "\t" + c.description;
    }
    out += "\n";
  }
  return out + ":" + std::to_string(reply.directive) + "\n";
}

std::string completionScript(std::string_view shell, const std::string& program,
                             bool descriptions) {
  std::string script = completionScriptTemplate(shell);
  const std::pair<std::string, std::string> fills[] = {
      {"@PROG@", program},
      {"@FUNC@", functionName(program)},
      {"@REQUEST@", descriptions ? kRequestCmd : kRequestNoDescCmd},
  };
  for (const auto& [from, to] : fills) {
    // The search goes on behind the inserted text, so a program name that contains the marker
    // being replaced cannot make this loop endless.
    for (size_t at = script.find(from); at != std::string::npos;
         at = script.find(from, at + to.size())) {
      script.replace(at, from.size(), to);
    }
  }
  return script;
}

}  // namespace fq::cli
