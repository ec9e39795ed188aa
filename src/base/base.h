// Small shared pieces: text quoting and trimming, lexical paths, duration text,
// random UUIDs, system error texts, time stamps and the log line; and the file
// layer: a descriptor owner, whole reads and writes, directories, replacement.
#pragma once

#include <time.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace fq::base {

// The length of the valid UTF-8 sequence that starts at s[i], or 0 when the
// bytes there are not one (overlong forms, surrogates and code points past
// U+10FFFF included).
size_t Utf8Length(std::string_view s, size_t i);

// The text in double quotes with backslash escapes, as printf's %q writes it:
// \" \\ \a \b \f \n \r \t \v, other non-printable characters as \xNN, \uNNNN or
// \UNNNNNNNN, bytes that are not valid UTF-8 as \xNN. Printable are letters,
// marks, numbers, punctuation, symbols (by the Unicode data) and the blank;
// they are written as they are.
std::string Quote(std::string_view s);

// The backslash escape that Quote and JSON strings both give c (\" \\ \b \f
// \n \r \t), or empty.
std::string_view ShortEscape(char32_t c);

// The number of single-byte insertions, deletions and substitutions that
// turn a into b.
size_t EditDistance(std::string_view a, std::string_view b);

// The text without leading and trailing Unicode White_Space characters.
std::string_view TrimSpace(std::string_view s);

// Joins the parts with "/" and cleans the result lexically (CleanPath).
std::string JoinPath(std::string_view a, std::string_view b);

// POSIX lexical clean-up: collapses "//", drops "." elements, folds "x/..",
// drops ".." after the root, removes a trailing "/"; an empty result is ".".
std::string CleanPath(std::string_view path);

// The step duration text: rounded to the nearest millisecond (halves away
// from zero), written as 0s, 12ms, 1.502s, 1m0s, 26h3m4.005s.
std::string FormatDuration(std::chrono::nanoseconds elapsed);

// Fills out with size bytes of the system's cryptographic random source.
Expected<void> RandomBytes(unsigned char* out, size_t size);

// A random version 4 UUID in canonical lower-case form (36 characters).
std::string NewUUID();

// "<op> <path>: <reason>" with the system's lower-case reason for errnum,
// such as "open plan.yaml: no such file or directory".
Error SysError(std::string_view op, std::string_view path, int errnum);

// The process's current directory as an absolute path, or "" if unknown.
std::string CurrentDir();

// Writes "YYYY/MM/DD hh:mm:ss <message>\n" (local time) to standard error in
// one write.
void LogLine(std::string_view message);

// The current time as strftime text, UTC or local. Formatted again only when
// the second changes, for callers that stamp many lines or responses a second;
// keep one per thread.
class SecondStamp {
 public:
  SecondStamp(const char* format, bool utc) : format_(format), utc_(utc) {}

  std::string_view Now();

 private:
  const char* format_;
  bool utc_;
  time_t formatted_ = -1;
  char text_[64] = {};
  size_t size_ = 0;
};

// The most ReadFile takes by default: plan files and JSON documents.
inline constexpr size_t kMaxFileBytes = size_t{16} << 20;

// The whole of a regular file (symlinks followed) of at most max_bytes. It is
// opened without blocking, so a FIFO or device named by a caller fails at once
// with "read <path>: not a regular file" ("is a directory" for a directory);
// a longer file fails with "read <path>: file too large (...)". Other errors
// as SysError with the operation that failed.
Expected<std::string> ReadFile(const std::string& path,
                               size_t max_bytes = kMaxFileBytes);

// An open file descriptor, closed when its owner goes; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;

  explicit UniqueFd(int fd) : fd_(fd) {}

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}

  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }

  int release();

  // Closes the descriptor now, for a writer whose data is only safe once the
  // close succeeds: "close <path>: <reason>".
  Expected<void> Close(std::string_view path);

 private:
  int fd_ = -1;
};

// Opens path for writing with flags (O_WRONLY and others) without waiting:
// a FIFO with no reader fails at once with "<path> is a FIFO with no reader"
// rather than block until one comes. The descriptor is close-on-exec; one of
// a file that is not regular stays non-blocking, so that WriteAll to a
// reader that stops reading ends at a stop. Other errors read
// "open <path>: <reason>".
Expected<UniqueFd> OpenForWriting(const std::string& path, int flags);

// The descriptor that turns readable when the program is asked to stop:
// WriteAll waiting on a slow reader waits on it too, and fails when it
// turns. Set once at start-up.
void SetStopFd(int fd);

// Writes the parts to fd one after another, whole: short writes and
// interrupted calls go on where they stopped, with as few system calls as fd
// allows. Fails with "write <path>: <reason>"; what was written stays written.
Expected<void> WriteAll(int fd, std::initializer_list<std::string_view> parts,
                        std::string_view path);

// Creates dir and its missing ancestors with permission bits 0755; an
// existing directory is fine. Errors read "mkdir <dir>: <reason>", such as
// "mkdir x: not a directory" when x is a file.
Expected<void> MakeDirs(const std::string& dir);

// Gives path the content data, creating it with 0644 when missing. A regular
// file is replaced atomically through a temporary file beside it, flushed to
// disk before it is renamed into place (keeping the permission bits and owner
// of the file replaced; a symlink's target is the file replaced), so a failure
// leaves the old content whole and no temporary file. A file the user may not
// open for writing fails as "open <path>: ..."; devices, files with several
// hard links and files in a directory that allows no new entry are written in
// place. Errors read "<op> <path>: <reason>".
Expected<void> ReplaceFile(const std::string& path, std::string_view data);

}  // namespace fq::base
