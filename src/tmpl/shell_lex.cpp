// LexShell: the quoting of each reference in a shell command, found once per
// plan load from the command as written, with the references as opaque words.
#include <cctype>
#include <string>

#include <re2/re2.h>

#include "base/base.h"
#include "tmpl/tmpl.h"

namespace fq::tmpl {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

// Characters after which a new word begins, so that "#" opens a comment.
bool endsWord(char c) {
  return isBlank(c) ||
         std::string_view(";&|()<>").find(c) != std::string_view::npos;
}

class Lexer {
 public:
  Lexer(std::string_view s, std::vector<Ref>& refs) : s_(s), refs_(refs) {}

  void Run() { scan('\0', false); }

 private:
  // At a reference: records its quoting (unquoted once the lexer gave up)
  // and steps over it.
  bool atRef(Quoting q) {
    if (next_ >= refs_.size() || refs_[next_].begin != i_) {
      return false;
    }
    refs_[next_].quoting = gave_up_ ? Quoting::kUnquoted : q;
    i_ = refs_[next_].end;
    ++next_;
    return true;
  }

  char at(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  // A backslash and the character it escapes; a reference directly after it
  // is unquoted.
  void escaped() {
    ++i_;
    if (!atRef(Quoting::kUnquoted) && i_ < s_.size()) {
      ++i_;
    }
  }

  void singleQuoted(bool nested) {
    ++i_;
    while (i_ < s_.size() && s_[i_] != '\'') {
      if (!atRef(nested ? Quoting::kUnquoted : Quoting::kSingle)) {
        ++i_;
      }
    }
    ++i_;
  }

  // $( and ${ open a region in which everything counts as unquoted.
  bool substitution() {
    if (s_[i_] != '$' || (at(i_ + 1) != '(' && at(i_ + 1) != '{')) {
      return false;
    }
    const char closer = at(i_ + 1) == '(' ? ')' : '}';
    i_ += 2;
    scan(closer, true);
    return true;
  }

  void backquoted() {
    ++i_;
    while (i_ < s_.size() && s_[i_] != '`') {
      if (s_[i_] == '\\') {
        escaped();
      } else if (!atRef(Quoting::kUnquoted)) {
        ++i_;
      }
    }
    ++i_;
  }

  void doubleQuoted(bool nested) {
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (atRef(nested ? Quoting::kUnquoted : Quoting::kDouble)) {
        continue;
      }
      if (s_[i_] == '\\') {
        escaped();
      } else if (s_[i_] == '`') {
        backquoted();
      } else if (!substitution()) {
        ++i_;
      }
    }
    ++i_;
  }

  void comment() {
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (!atRef(Quoting::kUnquoted)) {
        ++i_;
      }
    }
  }

  // Here-documents and `case` patterns inside a substitution are not
  // followed: every later reference counts as unquoted.
  bool giveUpAt(bool nested, bool word_start) {
    if (s_.compare(i_, 3, "<<<") == 0) {
      i_ += 3;
      return true;
    }
    const bool heredoc = s_.compare(i_, 2, "<<") == 0;
    const bool case_word = nested && word_start &&
                           s_.compare(i_, 4, "case") == 0 &&
                           (i_ + 4 == s_.size() || endsWord(s_[i_ + 4]));
    if (heredoc || case_word) {
      gave_up_ = true;
    }
    return false;
  }

  // One character of plain shell text; false when it closed the region.
  bool plain(char closer, int& depth) {
    const char c = s_[i_++];
    const char opener = closer == ')' ? '(' : '{';
    if (closer != '\0' && c == opener) {
      ++depth;
    } else if (closer != '\0' && c == closer) {
      return depth-- > 0;
    }
    return true;
  }

  // Shell text up to closer (the end of the text for the top level); nested
  // regions make every reference in them unquoted.
  void scan(char closer, bool nested) {
    int depth = 0;
    bool word_start = closer != '}';
    while (i_ < s_.size()) {
      if (atRef(Quoting::kUnquoted)) {
        word_start = false;
        continue;
      }
      const char c = s_[i_];
      const bool starts_word = word_start;
      word_start = endsWord(c);
      if (giveUpAt(nested, starts_word)) {
        continue;
      }
      if (c == '\\') {
        escaped();
      } else if (c == '\'') {
        singleQuoted(nested);
      } else if (c == '"') {
        doubleQuoted(nested);
      } else if (c == '`') {
        backquoted();
      } else if (c == '#' && starts_word) {
        comment();
      } else if (!substitution() && !plain(closer, depth)) {
        return;
      }
    }
  }

  std::string_view s_;
  std::vector<Ref>& refs_;
  size_t next_ = 0;
  size_t i_ = 0;
  bool gave_up_ = false;
};

bool isDecimal(std::string_view v) {
  static const RE2 re(R"(-?[0-9]+(\.[0-9]+)?)");
  return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), re);
}

// One UTF-8 character that may stand unquoted.
bool wordChar(std::string_view ch) {
  if (ch.size() == 1) {
    const char c = ch[0];
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("_.,:/@%+=-").find(c) != std::string_view::npos;
  }
  static const RE2 re(R"([\p{L}\p{M}\p{Nd}])");
  return RE2::FullMatch(re2::StringPiece(ch.data(), ch.size()), re);
}

std::string unquotedRefusal(std::string_view v) {
  for (size_t i = 0; i < v.size();) {
    const size_t n = base::Utf8Length(v, i);
    std::string_view ch = v.substr(i, n == 0 ? 1 : n);
    if (n == 0 || !wordChar(ch)) {
      return base::Quote(ch);
    }
    i += n;
  }
  return "";
}

std::string quotedRefusal(std::string_view v) {
  const size_t bad = v.find_first_of(std::string_view("'\"$`\\\r\n\0", 8));
  return bad == std::string_view::npos ? "" : base::Quote(v.substr(bad, 1));
}

}  // namespace

std::string Refusal(std::string_view value, Quoting q) {
  if (value.starts_with('-') && !isDecimal(value)) {
    return "a leading \"-\"";
  }
  return q == Quoting::kUnquoted ? unquotedRefusal(value)
                                 : quotedRefusal(value);
}

std::vector<Ref> LexShell(std::string_view s) {
  std::vector<Ref> refs = FindRefs(s);
  if (!refs.empty()) {
    Lexer(s, refs).Run();
  }
  return refs;
}

}  // namespace fq::tmpl
