// The command tree of farrowquill and its handlers.
#pragma once

namespace fq::cmd {

// Parses the process arguments, runs exactly one command and returns the exit
// status: 0 when the command finished, 1 on an error (already printed).
int Execute(int argc, char** argv);

}  // namespace fq::cmd
