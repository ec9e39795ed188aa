// Helpers of the action tests: small file utilities, an action's outcome as
// text, and running code in a child process with fewer rights.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "action/action.h"

namespace fq::action::testing {

// "ok", or the error's message.
std::string outcome(const Expected<StringMap>& r);

// The file's content, or "<missing>" when it cannot be read.
std::string readFile(const std::string& path);

void writeFile(const std::string& path, std::string_view content,
               mode_t mode = 0644);

// Permission bits of the file (symlinks followed).
mode_t modeOf(const std::string& path);

// Names in the directory, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& path);

bool isRoot();

inline constexpr uid_t kNobody = 65534;

// Runs fn in a child process after setup and returns fn's text; a setup
// that fails returns its own text, prefixed "setup: ".
std::string inChild(const std::function<std::string()>& setup,
                    const std::function<std::string()>& fn);

// Runs fn in a child process that permission bits bind: as root, the files
// under dir are handed to nobody and the child becomes nobody, since root
// writes through any permission bits.
std::string asUnprivileged(const std::string& dir,
                           const std::function<std::string()>& fn);

}  // namespace fq::action::testing
