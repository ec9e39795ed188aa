// The console reports of run, dry-run and explain, and the warnings of
// loading.
#include "base/base.h"
#include "cmd/helpers.h"

namespace fq::cmd {

std::string runReport(const plan::Plan& p, const engine::Result& r) {
  std::string out;
  if (r.success) {
    out = "Plan " + base::Quote(p.name) + " completed successfully.\n";
  } else {
    out = "Plan " + base::Quote(p.name) + " failed at step " +
          base::Quote(r.failed_step_id) + ".\n";
    for (const errors::RunError& e : r.errors) {
      out += "  Error: " + e.message + "\n";
      if (!e.hint.empty()) {
        out += "  Hint: " + e.hint + "\n";
      }
    }
  }
  return out + "Run ID: " + r.run_id + "\n";
}

std::string dryRunReport(const plan::Plan& p, const engine::Result& r) {
  std::string out = "Dry-run: " + p.name + "\n\n";
  for (const engine::StepResult& s : r.steps) {
    out += "Step: " + s.id + " [" + s.status + "]\n";
    if (!s.dry_run_info.empty()) {
      out += "  " + s.dry_run_info + "\n";
    } else if (!s.command.empty()) {
      out += "  Would run: " + s.command + "\n";
    }
    out += "\n";
  }
  return out;
}

std::string explainReport(const plan::Plan& p, const engine::Result& r) {
  std::string out = "Plan: " + p.name + "\n";
  if (!p.description.empty()) {
    out += "  " + p.description + "\n";
  }
  out += "\n";
  for (const engine::StepResult& s : r.steps) {
    out += "Step: " + s.id + "\n";
    if (!s.description.empty()) {
      out += "  Description: " + s.description + "\n";
    }
    if (!s.command.empty()) {
      out += "  Command: " + s.command + "\n";
    }
    if (!s.dry_run_info.empty()) {
      out += "  Info: " + s.dry_run_info + "\n";
    }
    out += "\n";
  }
  return out;
}

// The warnings come before any other output of the command, also before
// the error block when loading fails: a misspelt name is often the cause.
Expected<plan::Plan> loadPlan(const std::string& path) {
  std::vector<std::string> warnings;
  Expected<plan::Plan> p = plan::LoadFile(path, &warnings);
  for (const std::string& w : warnings) {
    printStderr("warning: " + w + "\n");
  }
  return p;
}

}  // namespace fq::cmd
