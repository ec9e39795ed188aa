// Flags: registration, value parsing with its error texts, parsing a command's
// words into flags and positional arguments, and the flag lines of help.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/base.h"
#include "cli/cli.h"
#include "cli/internal.h"

namespace fq::cli {

namespace {

// The reason texts quote the value, so that messages read the same whichever
// flag kind was given a bad value.
Error syntaxError(std::string_view s) {
  return Error("parsing " + base::Quote(s) + ": invalid syntax");
}

Error rangeError(std::string_view s) {
  return Error("parsing " + base::Quote(s) + ": value out of range");
}

// Sets bit 0x20, which turns A-Z into a-z but alters other characters too, so callers compare the
// result with letters only. No non-letter lands in a-z this way.
char lower(char c) {
  return static_cast<char>(c | 0x20);
}

// Letters count on from 10 in either case, so 'F' is 15: a digit in base 16 but not in base 8.
bool isDigitOf(char c, int base) {
  int d;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (lower(c) >= 'a' && lower(c) <= 'z') {
    d = lower(c) - 'a' + 10;
  } else {
    return false;
  }
  return d < base;
}

// Underscores must sit between digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets an underscore follow it: "0x_1f" passes, while
    // "_1", "1__2" and "1_" fail.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
    } else {
      if (saw == '_') {
        return false;
      }
      saw = '!';
    }
  }
  return saw != '_';
}

// The base a prefix selects, and the digits after it.
int splitBase(std::string_view& digits) {
  if (digits.empty() || digits[0] != '0') {
    return 10;
  }
  // A prefix needs at least one character after it. A bare "0x" falls through to octal with "x"
  // left over, which magnitude then rejects as syntax.
  if (digits.size() >= 3) {
    char p = lower(digits[1]);
    int base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 0;
    if (base != 0) {
      digits.remove_prefix(2);
      return base;
    }
  }
  // The leading zero is the octal mark and goes: "017" leaves "17", value 15. A lone "0" leaves no
  // digits at all, which magnitude reads as 0.
  digits.remove_prefix(1);
  return 8;
}

enum class Magnitude { kOK, kSyntax, kRange };

// Accumulates the unsigned value; a range error stops at once, as an overflow
// makes the later digits meaningless.
Magnitude magnitude(std::string_view digits, int base, uint64_t* out) {
  uint64_t n = 0;
  for (char c : digits) {
    // Underscores are skipped wherever they stand; parseInt64 checks their places afterwards on
    // the full text.
    if (c == '_') {
      continue;
    }
    if (!isDigitOf(c, base)) {
      return Magnitude::kSyntax;
    }
    uint64_t d = c <= '9' ? c - '0' : lower(c) - 'a' + 10;
    // Tests n * base + d against the maximum without computing it, as the product itself could
    // wrap. In base 10 with n = 1844674407370955161, d = 5 still fits and gives
    // 18446744073709551615, while d = 6 lowers the quotient to 1844674407370955160 and is a range
    // error.
    if (n > (UINT64_MAX - d) / base) {
      return Magnitude::kRange;
    }
    n = n * base + d;
  }
  *out = n;
  return Magnitude::kOK;
}

}  // namespace

Expected<bool> parseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1",    "t",    "T",
                                               "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0",     "f",     "F",
                                                "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    return false;
  }
  return syntaxError(s);
}

Expected<int64_t> parseInt64(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text; without this, magnitude would see no digits and
  // report 0.
  if (digits.empty()) {
    return syntaxError(s);
  }
  int base = splitBase(digits);
  uint64_t n = 0;
  Magnitude m = magnitude(digits, base, &n);
  // Underscore placement is judged only after the digits have passed, and on s rather than digits,
  // because underscoresOK needs to see the prefix that splitBase removed.
  if (m == Magnitude::kSyntax ||
      (m == Magnitude::kOK && s.find('_') != std::string_view::npos &&
       !underscoresOK(s))) {
    return syntaxError(s);
  }
  // Negative values may reach a magnitude of 2^63, positive ones stop one below, matching the
  // int64_t range.
  const uint64_t limit = uint64_t{1} << 63;
  if (m == Magnitude::kRange || (!neg && n >= limit) || (neg && n > limit)) {
    return rangeError(s);
  }
  // Negating in unsigned arithmetic avoids signed overflow at the lowest value: for n = 2^63, 0 -
  // n is again 2^63, which converts to INT64_MIN.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// Writes through the typed pointer in target, so the bound variable must outlive the flag's use.
// Conversion comes before the write: a bad value leaves both the variable and changed as they
// were.
Expected<void> Flag::Set(std::string_view value) {
  if (bool** b = std::get_if<bool*>(&target)) {
    Expected<bool> v = parseBool(value);
    if (!v.ok()) {
      return v.error();
    }
    **b = *v;
  } else if (int64_t** i = std::get_if<int64_t*>(&target)) {
    Expected<int64_t> v = parseInt64(value);
    if (!v.ok()) {
      return v.error();
    }
    **i = *v;
  } else if (std::string** str = std::get_if<std::string*>(&target)) {
    **str = value;
  } else {
    std::vector<std::string>* list =
        std::get<std::vector<std::string>*>(target);
    // The first value given replaces the list's contents and later ones append, so "--input a=1
    // --input b=2" ends with two entries. This works because changed is set only after the append.
    if (!changed) {
      list->clear();
    }
    list->emplace_back(value);
  }
  changed = true;
  return {};
}

// Each flag has its own heap allocation, so the returned reference stays good while flags_ grows.
// Names are not compared with earlier ones; the lookups return the first match.
Flag& FlagSet::add(std::string name, std::string usage,
                   std::string default_text, Flag::Target target) {
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->usage = std::move(usage);
  flag->default_text = std::move(default_text);
  flag->target = target;
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

// The default goes into the target at registration, so the variable is readable even when the flag
// is never given. The text must stay "true" or "false", since defaultIsZero compares against it.
Flag& FlagSet::Bool(bool* target, std::string name, bool def,
                    std::string usage) {
  *target = def;
  return add(std::move(name), std::move(usage), def ? "true" : "false", target);
}

Flag& FlagSet::String(std::string* target, std::string name, std::string def,
                      std::string usage) {
  *target = def;
  return add(std::move(name), std::move(usage), std::move(def), target);
}

Flag& FlagSet::StringArray(std::vector<std::string>* target, std::string name,
                           std::string usage) {
  target->clear();
  return add(std::move(name), std::move(usage), "[]", target);
}

Flag& FlagSet::Int64(int64_t* target, std::string name, int64_t def,
                     std::string usage) {
  *target = def;
  return add(std::move(name), std::move(usage), std::to_string(def), target);
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) {
      return f.get();
    }
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char c) const {
  for (const auto& f : flags_) {
    // Zero means no short form. Without the first test, looking up a zero byte would return a flag
    // that has none.
    if (f->shorthand != 0 && f->shorthand == c) {
      return f.get();
    }
  }
  return nullptr;
}

namespace {

// The name an error gives the flag: with its one-letter form when it has one.
std::string displayName(const Flag& flag) {
  if (flag.shorthand != 0) {
    return std::string("-") + flag.shorthand + ", --" + flag.name;
  }
  return "--" + flag.name;
}

Expected<void> setFlag(Flag& flag, std::string_view value) {
  Expected<void> set = flag.Set(value);
  if (!set.ok()) {
    return Error("invalid argument " + base::Quote(value) + " for " +
                 base::Quote(displayName(flag)) +
                 " flag: " + set.error().message());
  }
  return {};
}

// One "--name", "--name=value" or "--name value" word; takes the value from
// the words that follow when it needs one.
Expected<void> parseLong(Command& cmd, const std::string& word,
                         std::vector<std::string>::const_iterator& next,
                         std::vector<std::string>::const_iterator end) {
  std::string_view name = std::string_view(word).substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Error("bad flag syntax: " + word);
  }
  size_t eq = name.find('=');
  Flag* flag = cmd.LookupFlag(name.substr(0, eq));
  if (flag == nullptr) {
    return Error("unknown flag: --" + std::string(name.substr(0, eq)));
  }
  if (eq != std::string_view::npos) {
    return setFlag(*flag, name.substr(eq + 1));
  }
  // A boolean does not reach for the next word: in "--flag false" the flag becomes true and
  // "false" stays positional.
  if (flag->kind() == FlagKind::kBool) {
    return setFlag(*flag, "true");
  }
  if (next == end) {
    return Error("flag needs an argument: " + word);
  }
  // The next word is taken whatever it looks like, even "--" or another flag. Advancing next moves
  // the caller's position, so parseFlags does not read it again.
  return setFlag(*flag, *next++);
}

// A group of one-letter flags such as "-h", "-h=false" or "-hv".
Expected<void> parseShort(Command& cmd, const std::string& word,
                          std::vector<std::string>::const_iterator& next,
                          std::vector<std::string>::const_iterator end) {
  std::string_view letters = std::string_view(word).substr(1);
  while (!letters.empty()) {
    unsigned char c = letters[0];
    Flag* flag = cmd.LookupShorthand(static_cast<char>(c));
    if (flag == nullptr) {
      return Error("unknown shorthand flag: " + quoteChar(c) + " in -" +
                   std::string(letters));
    }
    std::string_view value;
    // At least one character must follow "=": "-n=5" has letters "n=5" and value "5". The value
    // ends the group, so letters is emptied.
    if (letters.size() > 2 && letters[1] == '=') {
      value = letters.substr(2);
      letters = {};
    } else if (flag->kind() == FlagKind::kBool) {
      value = "true";
      letters.remove_prefix(1);
    } else if (letters.size() > 1) {
      value = letters.substr(1);
      letters = {};
    } else if (next != end) {
      value = *next++;
      letters = {};
    } else {
      return Error("flag needs an argument: " + quoteChar(c) + " in -" +
                   std::string(letters));
    }
    Expected<void> set = setFlag(*flag, value);
    if (!set.ok()) {
      return set;
    }
  }
  return {};
}

}  // namespace

Expected<std::vector<std::string>> parseFlags(
    Command& cmd, const std::vector<std::string>& words) {
  std::vector<std::string> positional;
  auto it = words.begin();
  while (it != words.end()) {
    const std::string& word = *it++;
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    if (word == "--") {
      positional.insert(positional.end(), it, words.end());
      break;
    }
    Expected<void> parsed = word[1] == '-'
                                ? parseLong(cmd, word, it, words.end())
                                : parseShort(cmd, word, it, words.end());
    if (!parsed.ok()) {
      return parsed.error();
    }
  }
  return positional;
}

namespace {

// The value kind shown after the flag name; booleans show none.
std::string_view kindName(FlagKind kind) {
  switch (kind) {
    case FlagKind::kBool:
      return "";
    case FlagKind::kString:
      return "string";
    case FlagKind::kStringArray:
      return "stringArray";
    case FlagKind::kInt64:
      return "int";
  }
  return "";
}

bool defaultIsZero(const Flag& f) {
  switch (f.kind()) {
    case FlagKind::kBool:
      return f.default_text == "false";
    case FlagKind::kString:
      return f.default_text.empty();
    case FlagKind::kStringArray:
      return f.default_text == "[]";
    case FlagKind::kInt64:
      return f.default_text == "0";
  }
  return true;
}

// The six blanks equal the width of "  -h, ", so long names line up with or without a short form.
std::string flagHead(const Flag& f) {
  std::string head = f.shorthand != 0
                         ? std::string("  -") + f.shorthand + ", --" + f.name
                         : "      --" + f.name;
  std::string_view kind = kindName(f.kind());
  if (!kind.empty()) {
    head += ' ';
    head += kind;
  }
  return head;
}

std::string flagTail(const Flag& f) {
  std::string tail = f.usage;
  if (!defaultIsZero(f)) {
    tail += " (default " +
            (f.kind() == FlagKind::kString ? base::Quote(f.default_text)
                                           : f.default_text) +
            ")";
  }
  return tail;
}

}  // namespace

std::string flagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  // A first pass finds the widest head, so the padding below cannot go negative. With "  -h,
  // --help" (12) and "      --input stringArray" (25), the first gets 25 - 12 + 3 = 16 blanks.
  size_t width = 0;
  for (const Flag* f : flags) {
    width = std::max(width, flagHead(*f).size());
  }
  std::string out;
  for (const Flag* f : flags) {
    std::string head = flagHead(*f);
    // Three blanks after the widest head, so the help texts share a column.
    out +=
        head + std::string(width - head.size() + 3, ' ') + flagTail(*f) + "\n";
  }
  return out;
}

}  // namespace fq::cli
