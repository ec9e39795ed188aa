// The shell runner: the only place where the program starts a process.
#pragma once

#include <cstdint>
#include <string>

namespace fq::runner {

struct ShellResult {
  std::string stdout_text;
  std::string stderr_text;
  int64_t exit_code = 0;
};

// Runs `sh -c command` in work_dir (the current directory when empty), with
// standard input from /dev/null, both outputs captured whole. Never fails:
// exit status, -1 for a signal, 1 when the process could not be started.
ShellResult Run(const std::string& command, const std::string& work_dir);

}  // namespace fq::runner
