// The shell runner: the only place where the program starts a process, and
// the process-wide stop that ends the running commands on a signal.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
// standard input from /dev/null, descriptors 0 to 2 only, the inherited
// environment without the variables whose names begin with one of cleared,
// plus env, both outputs captured whole, in a process group of its own. The
// shell is the subreaper of what it starts; a stop ends that whole tree, and
// so does a watchdog process if this program dies, however it dies. A
// command that ends by itself may leave a daemon behind. Never fails: exit
// status, -1 for a signal, 1 when the process could not be started or its
// output could not be held (stderr_text then says why), 128+N when a stop by
// signal N ended it.
ShellResult Run(const std::string& command, const std::string& work_dir,
                const EnvVars& env = {},
                const std::vector<std::string>& cleared = {});

// How long a stopped command may take to end before it gets SIGKILL.
inline constexpr int kStopGraceMillis = 3000;

// Makes the descriptor that wakes running commands on a stop; call once,
// before installing the handler that calls Stop. False when it cannot.
bool InitStop();

// Asks every running and later command to end: the first call passes signo
// to their process groups, a second one sends SIGKILL at once. Safe to call
// from a signal handler.
void Stop(int signo);

// The signal of the first Stop, or 0 while none came.
int StopSignal();

// Readable from the first Stop on, for loops that wait on other descriptors;
// -1 before InitStop.
int StopFd();

}  // namespace fq::runner
