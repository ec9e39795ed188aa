// Commands: the tree, flag visibility, finding a command for the words, the
// suggestions for unknown ones, and the generated usage and help text.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base.h"
#include "cli/cli.h"
#include "cli/internal.h"

namespace fq::cli {

// Keeps commands in a tree, finds the one a list of words names, and builds usage and help text
// from the tree. AddCommand links a child to its parent; paths, the root and inherited flags are
// found by following that link upwards. findCommand goes down one level at a time, reading the
// words with the flags of the level it has reached, and hands back a command with the words left
// over. checkUnknownCommand then turns a leftover word at the root into an error with suggestions.
// The tree has to be complete before AddHelpFlags walks it, since a child added later gets no help
// flag.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  // Every child counts for the name column, hidden ones too.
  max_child_name_ = std::max(max_child_name_, child->Name().size());
  // The name had to be read before this move empties child. The command keeps its heap address, so
  // the returned reference stays valid when commands_ grows.
  commands_.push_back(std::move(child));
  return *commands_.back();
}

// Without a blank, find gives npos and the whole of use is the name; "run <plan.yaml>" gives
// "run".
std::string Command::Name() const {
  return use.substr(0, use.find(' '));
}

std::string Command::CommandPath() const {
  return parent_ != nullptr ? parent_->CommandPath() + " " + Name() : Name();
}

Command& Command::Root() {
  return parent_ != nullptr ? parent_->Root() : *this;
}

// The first match in the order of adding wins. The call also records the word in called_as_,
// through which a handler can later tell an alias from the name.
Command* Command::FindChild(std::string_view word) {
  for (const auto& child : commands_) {
    bool aliased = std::find(child->aliases.begin(), child->aliases.end(),
                             word) != child->aliases.end();
    if (child->Name() == word || aliased) {
      child->called_as_ = word;
      return child.get();
    }
  }
  return nullptr;
}

// A command without a handler still counts when something below it is available; a group with no
// available child drops out.
bool Command::IsAvailable() const {
  if (hidden || IsHelpCommand()) {
    return false;
  }
  return Runnable() || HasAvailableSubCommands();
}

// The parent must itself have no parent, so a "help" deeper in the tree is an ordinary command.
bool Command::IsHelpCommand() const {
  return parent_ != nullptr && parent_->parent_ == nullptr && Name() == "help";
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(commands_.begin(), commands_.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

// Persistent flags count on this command and its ancestors, local ones only
// on the command itself.
template <class Find>
Flag* Command::lookupInherited(Find find) const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    Flag* f = find(c->persistent_flags_);
    // The nearest definition wins: on the command itself a persistent flag is found before a local
    // one, and either hides an ancestor's flag of the same name. The c == this test keeps an
    // ancestor's local flags out.
    if (f == nullptr && c == this) {
      f = find(flags_);
    }
    if (f != nullptr) {
      return f;
    }
  }
  return nullptr;
}

Flag* Command::LookupFlag(std::string_view name) const {
  return lookupInherited(
      [name](const FlagSet& set) { return set.Lookup(name); });
}

Flag* Command::LookupShorthand(char ch) const {
  return lookupInherited(
      [ch](const FlagSet& set) { return set.LookupShorthand(ch); });
}

std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> out;
  for (const FlagSet* set : {&flags_, &persistent_flags_}) {
    for (const auto& f : set->flags()) {
      out.push_back(f.get());
    }
  }
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  // Starts at the parent, because this command's own persistent flags are already in LocalFlags.
  // Flags of the nearest ancestor come first.
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& f : c->persistent_flags_.flags()) {
      out.push_back(f.get());
    }
  }
  return out;
}

void Command::AddHelpFlags() {
  // A help flag that is already defined or inherited is kept and none is added. The new one goes
  // into the local set, so each command that gets one writes to its own help_requested_.
  if (LookupFlag("help") == nullptr) {
    flags_.Bool(&help_requested_, "help", false, "help for " + Name())
        .shorthand = 'h';
  }
  for (const auto& child : commands_) {
    child->AddHelpFlags();
  }
}

void Command::AddVersionFlag() {
  if (!version.empty() && LookupFlag("version") == nullptr) {
    flags_.Bool(&version_requested_, "version", false, "version for " + Name());
  }
}

std::string Command::UseLine() const {
  // Parents give their names alone, while this command keeps its synopsis: under "app", "run
  // <plan.yaml>" becomes "app run <plan.yaml>", and " [flags]" follows if it accepts flags.
  std::string line =
      parent_ != nullptr ? parent_->CommandPath() + " " + use : use;
  bool has_flags = !LocalFlags().empty() || !InheritedFlags().empty();
  if (!disable_flags_in_use_line && has_flags &&
      line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

namespace {

std::string commandList(const Command& cmd, size_t max_name) {
  std::vector<const Command*> children;
  for (const auto& c : cmd.Commands()) {
    if (c->IsAvailable() || c->IsHelpCommand()) {
      children.push_back(c.get());
    }
  }
  std::sort(
      children.begin(), children.end(),
      [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  // Names take at least eleven columns, so short lists still line up.
  size_t width = std::max<size_t>(max_name, 11);
  std::string out;
  for (const Command* c : children) {
    std::string name = c->Name();
    // The subtraction cannot wrap below zero, because max_name took in each child as it was added;
    // making a child's use longer afterwards would break that. At width 11, "run" gets 11 - 3 + 1
    // = 9 blanks.
    out += "\n  " + name + std::string(width - name.size() + 1, ' ') +
           c->short_help;
  }
  return out;
}

std::string joinAliases(const Command& cmd) {
  std::string out = cmd.Name();
  for (const std::string& a : cmd.aliases) {
    out += ", " + a;
  }
  return out;
}

}  // namespace

std::string Command::UsageString() const {
  bool subs = HasAvailableSubCommands();
  std::string s = "Usage:";
  // A command with both a handler and available subcommands gets two usage lines.
  if (Runnable()) {
    s += "\n  " + UseLine();
  }
  if (subs) {
    s += "\n  " + CommandPath() + " [command]";
  }
  if (!aliases.empty()) {
    s += "\n\nAliases:\n  " + joinAliases(*this);
  }
  if (subs) {
    s += "\n\nAvailable Commands:" + commandList(*this, max_child_name_);
  }
  std::vector<const Flag*> local = LocalFlags();
  if (!local.empty()) {
    // White space at the end is cut so that the next section's own line feeds alone set the
    // spacing.
    s += "\n\nFlags:\n" + std::string(trimRight(flagUsages(local)));
  }
  std::vector<const Flag*> inherited = InheritedFlags();
  if (!inherited.empty()) {
    s += "\n\nGlobal Flags:\n" + std::string(trimRight(flagUsages(inherited)));
  }
  if (subs) {
    s += "\n\nUse \"" + CommandPath() +
         " [command] --help\" for more information about a command.";
  }
  return s + "\n";
}

std::string Command::HelpString() const {
  std::string_view text = trimRight(long_help.empty() ? short_help : long_help);
  std::string s;
  if (!text.empty()) {
    s = std::string(text) + "\n\n";
  }
  // A command with neither handler nor children gives just its text and the blank line after it.
  if (Runnable() || !commands_.empty()) {
    s += UsageString();
  }
  return s;
}

namespace {

// A word that names a flag needing a value and has no "=" takes the next word
// with it; flags unknown at this level are taken to need one.
bool takesNextWord(const Command& cmd, const std::string& w) {
  if (w.find('=') != std::string::npos) {
    return false;
  }
  const Flag* f = nullptr;
  // The size tests send "-" and "--" to the last branch, as they name no flag. A longer word with
  // one dash, such as "-abc", also ends there and leaves the next word alone.
  if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
    f = cmd.LookupFlag(std::string_view(w).substr(2));
  } else if (w.size() == 2 && w[0] == '-' && w[1] != '-') {
    f = cmd.LookupShorthand(w[1]);
  } else {
    return false;
  }
  return f == nullptr || f->kind() != FlagKind::kBool;
}

// The positions of the words that are neither flags nor flag values, up to
// "--".
std::vector<size_t> argPositions(const Command& cmd,
                                 const std::vector<std::string>& words) {
  std::vector<size_t> out;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w == "--") {
      break;
    }
    // This step and the loop's own pass over the flag and its value together. With a string flag
    // "dir", the words {"--dir", "x", "run"} give the positions {2}.
    if (takesNextWord(cmd, w)) {
      i++;
    } else if (!w.empty() && w[0] != '-') {
      out.push_back(i);
    }
  }
  return out;
}

// The words that are neither flags nor flag values, up to "--".
std::vector<std::string> stripFlags(const Command& cmd,
                                    const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (size_t i : argPositions(cmd, words)) {
    out.push_back(words[i]);
  }
  return out;
}

// The words without the first non-flag occurrence of name.
std::vector<std::string> withoutWord(const Command& cmd,
                                     std::vector<std::string> words,
                                     const std::string& name) {
  // Going by position spares a flag value that equals the name: in {"--dir", "run", "run"} the
  // word at 2 is erased, not the one at 1. The loop must stop there, because the later positions
  // have shifted.
  for (size_t i : argPositions(cmd, words)) {
    if (words[i] == name) {
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return words;
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

Found findCommand(Command& root, const std::vector<std::string>& words) {
  Found found{&root, words};
  while (true) {
    // Read anew at each level, as the child may know flags its parent does not. A bool flag that
    // only the child defines has to follow the child's name; placed before it, the flag would
    // swallow that name as its value.
    std::vector<std::string> names = stripFlags(*found.cmd, found.args);
    if (names.empty()) {
      return found;
    }
    Command* next = found.cmd->FindChild(names[0]);
    if (next == nullptr) {
      return found;
    }
    // Must run before found.cmd moves on, so that the word is located with the same flags that
    // listed it. Each turn removes one word, so the loop ends; flags written before the name stay
    // in args for the child.
    found.args = withoutWord(*found.cmd, std::move(found.args), names[0]);
    found.cmd = next;
  }
}

Expected<void> checkUnknownCommand(const Found& found) {
  const Command& cmd = *found.cmd;
  // Below the root, in a root without children or under another argument rule, leftover words are
  // plain arguments here and no error.
  if (cmd.Parent() != nullptr || cmd.Commands().empty() ||
      cmd.args.kind != Args::Kind::kAny) {
    return {};
  }
  std::vector<std::string> names = stripFlags(cmd, found.args);
  if (names.empty()) {
    return {};
  }
  std::string suggestions;
  for (const std::string& s : suggestionsFor(cmd, names[0])) {
    suggestions += "\t" + s + "\n";
  }
  if (!suggestions.empty()) {
    suggestions = "\n\nDid you mean this?\n" + suggestions;
  }
  return Error("unknown command " + base::Quote(names[0]) + " for " +
               base::Quote(cmd.CommandPath()) + suggestions);
}

std::vector<std::string> suggestionsFor(const Command& cmd,
                                        std::string_view word) {
  std::string typed = lowerCase(word);
  std::vector<std::string> out;
  for (const auto& c : cmd.Commands()) {
    if (!c->IsAvailable()) {
      continue;
    }
    std::string name = lowerCase(c->Name());
    // Both sides are in lower case, but the name is offered as written. "comp" finds "completion"
    // as a prefix and "rum" finds "run" at distance 1. Aliases are not compared.
    if (base::EditDistance(typed, name) <= 2 || name.rfind(typed, 0) == 0) {
      out.push_back(c->Name());
    }
  }
  return out;
}

namespace {

// Whether the text can be written between back-quotes: valid UTF-8 without
// a back-quote, a byte-order mark or a control character other than tab.
bool canBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = base::Utf8Length(s, i);
    unsigned char c = s[i];
    bool control = len == 1 && ((c < ' ' && c != '\t') || c == 0x7F);
    // A length of 0 means that no valid character starts here; returning at once also keeps the
    // loop from standing still on i += 0.
    if (len == 0 || control || c == '`' || s.substr(i, 3) == "\xEF\xBB\xBF") {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

// Each word is quoted on its own, so blanks inside a word stay distinct from the separators: {"a
// b", "x"} gives [`a b` `x`], and an empty list gives [].
std::string backquoteList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); i++) {
    out += i > 0 ? " " : "";
    out +=
        canBackquote(words[i]) ? "`" + words[i] + "`" : base::Quote(words[i]);
  }
  return out + "]";
}

std::string quoteChar(unsigned char c) {
  // The byte stands for the character of the same number.
  std::string utf8;
  if (c < 0x80) {
    utf8 = std::string(1, static_cast<char>(c));
  } else {
    // Two-byte UTF-8 form: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9, which is U+00E9.
    utf8 = {static_cast<char>(0xC0 | (c >> 6)),
            static_cast<char>(0x80 | (c & 0x3F))};
  }
  std::string quoted = base::Quote(utf8);
  std::string inner = quoted.substr(1, quoted.size() - 2);
  // Quote escapes for double quotes. Between single quotes the double quote stands bare and the
  // single quote needs the backslash.
  if (inner == "\\\"") {
    inner = "\"";
  } else if (inner == "'") {
    inner = "\\'";
  }
  return "'" + inner + "'";
}

// Finds the end through TrimSpace, whose result has to be a view into s for the pointer difference
// to hold. For "  a b \n" the kept part starts at 2 with size 3, so the first 5 bytes remain,
// leading blanks included. The result is a view too and must not outlive the text of s.
std::string_view trimRight(std::string_view s) {
  std::string_view kept = base::TrimSpace(s);
  if (kept.empty()) {
    return {};
  }
  return s.substr(0, static_cast<size_t>(kept.data() - s.data()) + kept.size());
}

}  // namespace fq::cli
