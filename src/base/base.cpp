// Text quoting and trimming, lexical paths, duration text, UUIDs, system error
// texts, log lines.
#include "base/base.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace fq::base {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not valid UTF-8 (overlong forms and surrogates included).
size_t decodeRune(std::string_view s, size_t i, char32_t* rune) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || i + len > s.size()) {
    return 0;
  }
  char32_t r = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; k++) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      return 0;
    }
    r = (r << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return 0;
  }
  *rune = r;
  return len;
}

bool isUnicodeSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 ||
         r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

struct RuneRange {
  char32_t lo, hi;
};

// The printable code points, generated from the Unicode data at build time:
// letters, marks, numbers, punctuation, symbols and the blank.
constexpr RuneRange kPrintable[] = {
#include "base/printable_table.inc"
};

// Runes that %q writes as they are; every other one it escapes.
bool isPrintable(char32_t r) {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  const RuneRange* it = std::upper_bound(
      std::begin(kPrintable), std::end(kPrintable), r,
      [](char32_t v, const RuneRange& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= (it - 1)->hi;
}

void appendHex(std::string& out, const char* prefix, unsigned v, int width) {
  char buf[16];
  snprintf(buf, sizeof buf, "%s%0*x", prefix, width, v);
  out += buf;
}

void appendQuotedRune(std::string& out, char32_t r, std::string_view raw) {
  std::string_view escape = r == '\a'   ? "\\a"
                            : r == '\v' ? "\\v"
                                        : ShortEscape(r);
  if (!escape.empty()) {
    out += escape;
    return;
  }
  if (isPrintable(r)) {
    out += raw;
  } else if (r < 0x80) {
    appendHex(out, "\\x", r, 2);
  } else if (r < 0x10000) {
    appendHex(out, "\\u", r, 4);
  } else {
    appendHex(out, "\\U", r, 8);
  }
}

// The reason in lower case, as it reads inside a longer message:
// "no such file or directory".
std::string reason(int errnum) {
  std::string text = strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

size_t Utf8Length(std::string_view s, size_t i) {
  char32_t rune;
  return decodeRune(s, i, &rune);
}

std::string_view ShortEscape(char32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
  }
  return {};
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, &r);
    if (n == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i++;
      continue;
    }
    appendQuotedRune(out, r, s.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) {
    row[j] = j;
  }
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t above = row[j];
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t r;
    size_t n = decodeRune(s, begin, &r);
    if (n == 0 || !isUnicodeSpace(r)) {
      break;
    }
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most four bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      start--;
    }
    char32_t r;
    size_t n = decodeRune(s, start, &r);
    if (n != end - start || !isUnicodeSpace(r)) {
      break;
    }
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) {
        continue;
      }
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) {
      out += '/';
    }
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Empty parts are left out, so joining onto an empty directory stays
  // relative.
  if (a.empty() && b.empty()) {
    return "";
  }
  if (a.empty() || b.empty()) {
    return CleanPath(a.empty() ? b : a);
  }
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string FormatDuration(std::chrono::nanoseconds elapsed) {
  int64_t ns = elapsed.count();
  bool negative = ns < 0;
  uint64_t abs_ns = negative ? -static_cast<uint64_t>(ns) : ns;
  uint64_t ms = (abs_ns + 500000) / 1000000;  // halves away from zero
  std::string sign = negative ? "-" : "";
  if (ms == 0) {
    return "0s";
  }
  if (ms < 1000) {
    return sign + std::to_string(ms) + "ms";
  }
  uint64_t hours = ms / 3600000, minutes = ms / 60000 % 60;
  uint64_t seconds = ms / 1000 % 60, millis = ms % 1000;
  std::string out = sign;
  if (hours > 0) {
    out += std::to_string(hours) + "h";
  }
  if (hours > 0 || minutes > 0) {
    out += std::to_string(minutes) + "m";
  }
  out += std::to_string(seconds);
  if (millis > 0) {
    char frac[8];
    snprintf(frac, sizeof frac, ".%03u", static_cast<unsigned>(millis));
    std::string f = frac;
    while (f.back() == '0') {
      f.pop_back();
    }
    out += f;
  }
  return out + "s";
}

Expected<void> RandomBytes(unsigned char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = getrandom(out + got, size - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return SysError("getrandom", "random bytes", n < 0 ? errno : EIO);
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

std::string NewUUID() {
  unsigned char b[16];
  if (!RandomBytes(b, sizeof b).ok()) {
    // No kernel randomness: a run still needs an id, and it only has to be
    // unique among this machine's runs, so mix the clock and the process id.
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t x = static_cast<uint64_t>(ts.tv_sec) * 1000000007u ^
                 static_cast<uint64_t>(ts.tv_nsec) << 20 ^ getpid();
    for (unsigned char& c : b) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<unsigned char>(x);
    }
  }
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char out[37];
  snprintf(
      out, sizeof out,
      "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
      b[12], b[13], b[14], b[15]);
  return out;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += reason(errnum);
  return Error(std::move(msg));
}

std::string CurrentDir() {
  std::string buf(256, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) {
      return "";
    }
    buf.resize(buf.size() * 2);
  }
}

std::string_view SecondStamp::Now() {
  time_t now = time(nullptr);
  if (now != formatted_) {
    struct tm parts;
    if (utc_) {
      gmtime_r(&now, &parts);
    } else {
      localtime_r(&now, &parts);
    }
    size_ = strftime(text_, sizeof text_, format_, &parts);
    formatted_ = now;
  }
  return {text_, size_};
}

void LogLine(std::string_view message) {
  // A server under load may log a line per request, and localtime_r takes a
  // process-wide lock.
  thread_local SecondStamp stamp("%Y/%m/%d %H:%M:%S ", false);
  std::string line(stamp.Now());
  line += message;
  line += '\n';
  // One write per line, so lines of concurrent threads never interleave; a
  // log line that cannot be written is dropped.
  (void)WriteAll(STDERR_FILENO, {line}, "standard error");
}

}  // namespace fq::base
