// LexShell: the place of each reference in a shell command, found once per
// plan load from the command as written, with the references as opaque
// words. One pass, with an explicit stack of open regions, so that neither
// length nor nesting costs more than linear time or any stack.
#include <algorithm>
#include <deque>
#include <string>

#include "base/base.h"
#include "tmpl/tmpl.h"

namespace fq::tmpl {

namespace {

constexpr size_t kNone = std::string_view::npos;

bool in(std::string_view set, char c) {
  return c != '\0' && set.find(c) != std::string_view::npos;
}

// Characters after which a new word begins, so that "#" opens a comment.
bool endsWord(char c) {
  return in(" \t\n;&|()<>", c);
}

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// The regions that change how sh reads what they hold.
enum class Kind {
  kCode,       // the whole command, $( ), ( ) of backquotes
  kBackquote,  // `...`
  kDouble,     // "..."
  kParam,      // ${...}
  kArith,      // $(( )), $[ ], (( ))
  kHeredoc,    // the body of a here-document that expands
};

struct Region {
  Kind kind = Kind::kCode;
  char closer = '\0';      // ')' for $( and $((, ']' for $[, '\0' otherwise
  bool quoted = false;     // inside "..." (a ${...} there)
  bool arith = false;      // what it holds is evaluated as arithmetic
  size_t word_at = kNone;  // where a word that it begins starts
  size_t end = kNone;      // a here-document body ends here, and all in it
  size_t resume = 0;       // for a body: where the text goes on after it
  int depth = 0;           // open parentheses
  int cases = 0;           // open "case" in code: ")" ends a pattern
};

// A here-document announced by << and read after the line that announced it.
struct Heredoc {
  std::string delimiter;
  bool quoted = false;
  bool strip_tabs = false;  // <<-
};

class Lexer {
 public:
  Lexer(std::string_view s, std::vector<Ref>& refs) : s_(s), refs_(refs) {
    stack_.push_back(Region{});
  }

  void Run() {
    while (i_ < s_.size()) {
      if (closeBody()) {
        continue;
      }
      if (atRef()) {
        continue;
      }
      switch (top().kind) {
        case Kind::kCode:
        case Kind::kBackquote:
          code();
          break;
        case Kind::kDouble:
          doubleQuoted();
          break;
        case Kind::kParam:
          param();
          break;
        case Kind::kArith:
          arith();
          break;
        case Kind::kHeredoc:
          heredocBody();
          break;
      }
    }
  }

 private:
  Region& top() { return stack_.back(); }

  char at(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  // A region inside a here-document body ends with it at the latest.
  void push(Region r) {
    r.end = std::min(r.end, top().end);
    stack_.push_back(r);
  }

  void pop() {
    if (stack_.size() > 1) {
      stack_.pop_back();
    }
  }

  // At the end of a here-document body every region opened in it closes,
  // then the next announced body, if any, begins.
  bool closeBody() {
    if (i_ < top().end) {
      return false;
    }
    while (top().kind != Kind::kHeredoc) {
      stack_.pop_back();
    }
    i_ = std::max(i_, top().resume);
    stack_.pop_back();
    word_start_ = true;
    nextBody();
    return true;
  }

  Place placeHere(bool escaped) const {
    const Region& r = stack_.back();
    if (escaped) {
      return Place::kEscaped;
    }
    if (r.arith) {
      return Place::kArithmetic;
    }
    switch (r.kind) {
      case Kind::kDouble:
      case Kind::kHeredoc:
        return Place::kDouble;
      case Kind::kParam:
        return r.quoted ? Place::kDouble : Place::kUnquoted;
      default:
        return Place::kUnquoted;
    }
  }

  bool atRefAs(Place place, bool word_start) {
    if (next_ >= refs_.size() || refs_[next_].begin != i_) {
      return false;
    }
    refs_[next_].place = place;
    refs_[next_].word_start = word_start;
    i_ = refs_[next_].end;
    ++next_;
    word_start_ = false;
    return true;
  }

  bool atRef() {
    const Region& r = top();
    const bool code = r.kind == Kind::kCode || r.kind == Kind::kBackquote;
    return atRefAs(placeHere(false), code ? word_start_ : i_ == r.word_at);
  }

  // A backslash: the next character is taken literally (a newline joins two
  // lines, leaving the word as it was).
  void backslash() {
    if (at(i_ + 1) == '\n') {
      i_ += 2;
      return;
    }
    ++i_;
    word_start_ = false;
    if (!atRefAs(Place::kEscaped, false) && i_ < s_.size()) {
      ++i_;
    }
  }

  // '...' read whole: nothing in it is special.
  void singleQuoted() {
    const size_t open = i_++;
    const bool word = word_start_;
    while (i_ < s_.size() && s_[i_] != '\'' && i_ < top().end) {
      if (!atRefAs(Place::kSingle, word && i_ == open + 1)) {
        ++i_;
      }
    }
    ++i_;
    word_start_ = false;
  }

  void scanTo(char stop, Place place) {
    while (i_ < s_.size() && s_[i_] != stop && i_ < top().end) {
      if (!atRefAs(place, false)) {
        ++i_;
      }
    }
  }

  // $( $(( ${ $[ and backquotes, wherever sh expands; false when i_ is at
  // none of them. Only $( and backquotes begin a word: shell code.
  bool expansion(bool word_start) {
    const char c = s_[i_];
    if (c == '`') {
      ++i_;
      push(Region{.kind = Kind::kBackquote});
      word_start_ = true;
      return true;
    }
    if (c != '$') {
      return false;
    }
    word_start_ = false;
    const char n = at(i_ + 1);
    if (n == '(' && at(i_ + 2) == '(') {
      i_ += 3;
      push(Region{.kind = Kind::kArith, .closer = ')', .arith = true});
    } else if (n == '(') {
      i_ += 2;
      push(Region{.kind = Kind::kCode, .closer = ')'});
      word_start_ = true;
    } else if (n == '[') {
      i_ += 2;
      push(Region{.kind = Kind::kArith, .closer = ']', .arith = true});
    } else if (n == '{') {
      i_ += 2;
      openParam(word_start);
    } else {
      ++i_;
    }
    return true;
  }

  // ${name...}: the word after -, =, ? or + is text; an offset or a
  // subscript is arithmetic.
  void openParam(bool word_start) {
    Region r{.kind = Kind::kParam,
             .quoted = placeHere(false) == Place::kDouble,
             .arith = top().arith};
    size_t k = i_;
    if (at(k) == '#' || at(k) == '!') {
      ++k;
    }
    while (nameChar(at(k))) {
      ++k;
    }
    if (k == i_ && in("@*#?-$!", at(k))) {
      ++k;
    }
    const size_t op = at(k) == ':' ? k + 1 : k;
    const char o = at(op);
    if (o == '[' || (at(k) == ':' && !in("-=?+", o))) {
      r.arith = true;
    } else if (in("-=?+", o)) {
      r.word_at = word_start ? op + 1 : kNone;
    }
    push(r);
  }

  void code() {
    const char c = s_[i_];
    const bool word_start = word_start_;
    if (c == '\\') {
      backslash();
      return;
    }
    if (c == '\'') {
      singleQuoted();
      return;
    }
    if (c == '"') {
      ++i_;
      push(Region{.kind = Kind::kDouble,
                  .arith = top().arith,
                  .word_at = word_start ? i_ : kNone});
      word_start_ = false;
      return;
    }
    if (c == '`' && top().kind == Kind::kBackquote) {
      ++i_;
      pop();
      word_start_ = false;
      return;
    }
    if (word_start && c == '#') {
      scanTo('\n', Place::kComment);
      return;
    }
    if (c == '\n' && !heredocs_.empty()) {
      ++i_;
      nextBody();
      word_start_ = true;
      return;
    }
    if (!expansion(word_start)) {
      plainCode(c, word_start);
    }
  }

  // A character of shell code that opens or closes nothing but ( ), case
  // patterns, here-documents and (( )).
  // Here-documents inside a body are read as its text, so that no byte is
  // searched for a delimiter twice.
  void plainCode(char c, bool word_start) {
    if (s_.substr(i_).starts_with("<<<")) {
      i_ += 3;
      return;
    }
    if (c == '<' && at(i_ + 1) == '<' && top().end == kNone) {
      announceHeredoc();
      return;
    }
    if (word_start && c == '(' && at(i_ + 1) == '(') {
      i_ += 2;
      push(Region{.kind = Kind::kArith, .closer = ')', .arith = true});
      return;
    }
    Region& r = top();
    if (word_start && keyword("case")) {
      ++r.cases;
    } else if (word_start && keyword("esac") && r.cases > 0) {
      --r.cases;
    } else if (c == '(') {
      ++r.depth;
    } else if (c == ')' && r.depth > 0) {
      --r.depth;
    } else if (c == ')' && r.closer == ')' && r.cases == 0) {
      ++i_;
      pop();
      word_start_ = false;
      return;
    }
    ++i_;
    word_start_ = endsWord(c);
  }

  bool keyword(std::string_view word) const {
    return s_.substr(i_).starts_with(word) &&
           (i_ + word.size() == s_.size() || endsWord(s_[i_ + word.size()]));
  }

  // <<WORD or <<-WORD: quotes anywhere in WORD keep the body literal.
  void announceHeredoc() {
    i_ += 2;
    Heredoc h;
    if (at(i_) == '-') {
      h.strip_tabs = true;
      ++i_;
    }
    while (at(i_) == ' ' || at(i_) == '\t') {
      ++i_;
    }
    while (i_ < s_.size() && !endsWord(s_[i_]) && !isRefAt(i_)) {
      const char c = s_[i_++];
      if (c == '\'' || c == '"' || c == '\\') {
        h.quoted = true;
      } else {
        h.delimiter += c;
      }
    }
    heredocs_.push_back(std::move(h));
    word_start_ = false;
  }

  bool isRefAt(size_t k) const {
    return next_ < refs_.size() && refs_[next_].begin == k;
  }

  // Starts the announced bodies at i_: a quoted one is read whole here, the
  // first that expands becomes a region up to its delimiter line.
  void nextBody() {
    while (!heredocs_.empty()) {
      const Heredoc h = std::move(heredocs_.front());
      heredocs_.pop_front();
      auto [body_end, resume] = bodyEnd(h);
      if (!h.quoted) {
        push(Region{.kind = Kind::kHeredoc, .end = body_end, .resume = resume});
        return;
      }
      while (i_ < body_end) {
        if (!atRefAs(Place::kQuotedHeredoc, false)) {
          ++i_;
        }
      }
      i_ = resume;
    }
  }

  // Where the body starting at i_ ends, and where the text after its
  // delimiter line goes on; without a delimiter line, the rest of the text.
  std::pair<size_t, size_t> bodyEnd(const Heredoc& h) const {
    for (size_t line = i_; line < s_.size();) {
      size_t eol = s_.find('\n', line);
      const size_t stop = eol == kNone ? s_.size() : eol;
      size_t text = line;
      while (h.strip_tabs && text < stop && s_[text] == '\t') {
        ++text;
      }
      if (s_.substr(text, stop - text) == h.delimiter) {
        return {line, eol == kNone ? s_.size() : eol + 1};
      }
      line = stop + 1;
    }
    return {s_.size(), s_.size()};
  }

  void doubleQuoted() {
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      pop();
    } else if (c == '\\') {
      quotedBackslash("$`\"\\\n");
    } else if (!expansion(i_ == top().word_at)) {
      ++i_;
    }
  }

  // Inside "..." and here-documents a backslash escapes only some
  // characters; before others it stands for itself.
  void quotedBackslash(std::string_view escapes) {
    if (in(escapes, at(i_ + 1))) {
      backslash();
    } else {
      ++i_;
    }
  }

  void heredocBody() {
    if (s_[i_] == '\\') {
      quotedBackslash("$`\\\n");
    } else if (!expansion(false)) {
      ++i_;
    }
  }

  void param() {
    const char c = s_[i_];
    if (c == '}') {
      ++i_;
      pop();
    } else if (c == '\\') {
      backslash();
    } else if (c == '\'' && !top().quoted) {
      singleQuoted();
    } else if (c == '"') {
      ++i_;
      push(Region{.kind = Kind::kDouble, .arith = top().arith});
    } else if (!expansion(false)) {
      ++i_;
    }
  }

  void arith() {
    const char c = s_[i_];
    Region& r = top();
    if (c == '(') {
      ++r.depth;
    } else if (c == ')' && r.depth > 0) {
      --r.depth;
    } else if (c == r.closer) {
      i_ += c == ')' && at(i_ + 1) == ')' ? 2 : 1;
      pop();
      return;
    } else if (c == '"') {
      ++i_;
      push(Region{.kind = Kind::kDouble, .arith = true});
      return;
    } else if (expansion(false)) {
      return;
    }
    ++i_;
  }

  std::string_view s_;
  std::vector<Ref>& refs_;
  std::vector<Region> stack_;
  std::deque<Heredoc> heredocs_;
  size_t next_ = 0;
  size_t i_ = 0;
  bool word_start_ = true;
};

bool isDecimalInteger(std::string_view v) {
  if (v.starts_with('-')) {
    v.remove_prefix(1);
  }
  return !v.empty() && v.find_first_not_of("0123456789") == kNone;
}

}  // namespace

std::vector<Ref> LexShell(std::string_view s) {
  std::vector<Ref> refs = FindRefs(s);
  if (!refs.empty()) {
    Lexer(s, refs).Run();
  }
  return refs;
}

std::string Expansion(std::string_view var, Place p) {
  const std::string braced = "${" + std::string(var) + "}";
  switch (p) {
    case Place::kUnquoted:
      return "\"" + braced + "\"";
    case Place::kSingle:
      return "'\"" + braced + "\"'";
    default:
      return braced;
  }
}

std::string Refusal(std::string_view value, const Ref& ref) {
  if (value.find('\0') != kNone) {
    return "a NUL byte";
  }
  if (ref.place == Place::kArithmetic) {
    return isDecimalInteger(value) ? "" : "text that is not a decimal integer";
  }
  if (ref.word_start && value.starts_with('-')) {
    return "a leading \"-\"";
  }
  if (ref.place == Place::kSingle) {
    const size_t bad = value.find_first_of("'\"$`\\\r\n");
    return bad == kNone ? "" : base::Quote(value.substr(bad, 1));
  }
  return "";
}

}  // namespace fq::tmpl
