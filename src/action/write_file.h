// File writing shared by the file and JSON actions: parent directories, whole
// writes, and replacing a file's content without ever leaving it half written.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"

namespace fq::action {

// The path without its last element, cleaned; "." for a path without "/".
std::string parentDir(std::string_view path);

// Creates dir and its missing ancestors with permission bits 0755; an
// existing directory is fine. Errors read "mkdir <dir>: <reason>".
Expected<void> mkdirAll(const std::string& dir);

// Writes all of data to fd; the errno of the failed write, else 0.
int writeAll(int fd, std::string_view data);

// Gives path the content data, creating it with 0644 when missing. A regular
// file is replaced atomically through a temporary file beside it (keeping its
// permission bits and owner; a symlink's target is the file replaced), so a
// failure leaves the old content whole. A file the user may not open for
// writing fails as "open <path>: ..."; devices, files with several hard
// links and files in a directory that allows no new entry are written in
// place. Errors read "<op> <path>: <reason>".
Expected<void> replaceFile(const std::string& path, std::string_view data);

}  // namespace fq::action
