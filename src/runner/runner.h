// The shell runner: the only place where the program starts a process.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace fq::runner {

struct ShellResult {
  std::string stdout_text;
  std::string stderr_text;
  int64_t exit_code = 0;
};

// Variables to add to the inherited environment, replacing any of the same
// name.
using EnvVars = std::map<std::string, std::string>;

// Runs `sh -c command` in work_dir (the current directory when empty), with
// standard input from /dev/null, the inherited environment plus env, both
// outputs captured whole. Never fails: exit status, -1 for a signal, 1 when
// the process could not be started.
ShellResult Run(const std::string& command, const std::string& work_dir,
                const EnvVars& env = {});

}  // namespace fq::runner
