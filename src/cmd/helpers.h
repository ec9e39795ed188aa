// What the command handlers share: the flag values, the subcommand builders,
// parseInputs, the flow of the plan-executing commands, output and the console
// reports. Private to cmd.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "cli/cli.h"
#include "engine/engine.h"
#include "plan/plan.h"

namespace fq::cmd {

using StringMap = std::map<std::string, std::string>;

// The flag values: set by the parser, read by the handlers.
struct Options {
  bool json_output = false;
  std::vector<std::string> run_inputs;
  bool run_approve = false;
  std::vector<std::string> dry_run_inputs;
  std::vector<std::string> explain_inputs;
  std::string mcp_plans_dir;
  bool mcp_plans_only = false;
  bool mcp_allow_private_hosts = false;
  std::string mcp_transport;
  int64_t mcp_port = 0;
  int64_t mcp_write_timeout = 0;
  int64_t mcp_pending_mib = 0;
};

// The command tree; the handlers read opts, which must outlive the tree.
std::unique_ptr<cli::Command> newRootCmd(Options& opts);
std::unique_ptr<cli::Command> newRunCmd(Options& opts);
std::unique_ptr<cli::Command> newDryRunCmd(Options& opts);
std::unique_ptr<cli::Command> newExplainCmd(Options& opts);
std::unique_ptr<cli::Command> newValidateCmd(Options& opts);
std::unique_ptr<cli::Command> newMcpCmd(Options& opts);

// The input map of "name=value" texts: each split at its first "=", a later
// name replacing an earlier one; a text without "=" is dropped.
StringMap parseInputs(const std::vector<std::string>& args);

// Loads the plan file, first printing on standard error a "warning: " line
// for each unknown key that looks like a misspelt field.
Expected<plan::Plan> loadPlan(const std::string& path);

// How one of run, dry-run and explain goes through the common flow.
struct PlanFlow {
  engine::Mode mode;
  std::string work_dir;
  bool approve;
  std::string (*report)(const plan::Plan& p, const engine::Result& r);
};

// Loads the plan, builds the inputs with declared defaults, validates,
// executes, and prints the result as JSON or as the console report.
Expected<int> executePlan(const std::string& path,
                          const std::vector<std::string>& input_args,
                          const PlanFlow& flow, bool json);

// Ignores SIGPIPE. SIGINT, SIGTERM, SIGQUIT and SIGHUP end the process at
// once by that signal, unless a run is executing: that run's step is
// stopped (runner::Stop) and its record written first. They interrupt
// blocking calls rather than let them restart.
void setUpSignals();

// After a stop, ends the process by the signal that caused it, so that the
// caller sees 128+N; returns when there was none.
void endByStopSignal();

// Writes all of s to standard output; the error names /dev/stdout.
Expected<void> writeStdout(std::string_view s);

// Writes to standard output or standard error where a failure changes nothing.
void printStdout(std::string_view s);
void printStderr(std::string_view s);

std::string runReport(const plan::Plan& p, const engine::Result& r);
std::string dryRunReport(const plan::Plan& p, const engine::Result& r);
std::string explainReport(const plan::Plan& p, const engine::Result& r);

}  // namespace fq::cmd
