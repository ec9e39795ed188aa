// The JSON form of a Result: members in declared order, empty optional members
// left out, "retryable" always written.
#include "base/json.h"
#include "engine/engine.h"

namespace fq::engine {

namespace {

void optionalString(base::JsonWriter& w, std::string_view key,
                    const std::string& value) {
  if (!value.empty()) {
    w.Key(key).String(value);
  }
}

void writeStep(base::JsonWriter& w, const StepResult& s) {
  w.BeginObject();
  w.Key("id").String(s.id);
  w.Key("status").String(s.status);
  if (s.exit_code != 0) {
    w.Key("exit_code").Int(s.exit_code);
  }
  optionalString(w, "stdout_ref", s.stdout_ref);
  optionalString(w, "stderr_ref", s.stderr_ref);
  optionalString(w, "duration", s.duration);
  optionalString(w, "description", s.description);
  optionalString(w, "command", s.command);
  optionalString(w, "dry_run_info", s.dry_run_info);
  w.EndObject();
}

void writeError(base::JsonWriter& w, const errors::RunError& e) {
  w.BeginObject();
  w.Key("type").String(e.type);
  optionalString(w, "code", e.code);
  w.Key("message").String(e.message);
  optionalString(w, "step_id", e.step_id);
  w.Key("retryable").Bool(e.retryable);
  optionalString(w, "hint", e.hint);
  w.EndObject();
}

// std::map keeps its keys in ascending byte order already.
void writeOutputs(base::JsonWriter& w, const StringMap& outputs) {
  w.BeginObject();
  for (const auto& [key, value] : outputs) {
    w.Key(key).String(value);
  }
  w.EndObject();
}

void writeStrings(base::JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) {
    w.String(s);
  }
  w.EndArray();
}

}  // namespace

std::string ResultJSON(const Result& r, bool indent) {
  base::JsonWriter w(indent);
  w.BeginObject();
  w.Key("run_id").String(r.run_id);
  w.Key("success").Bool(r.success);
  optionalString(w, "failed_step_id", r.failed_step_id);
  w.Key("steps").BeginArray();
  for (const StepResult& s : r.steps) {
    writeStep(w, s);
  }
  w.EndArray();
  if (!r.outputs.empty()) {
    writeOutputs(w.Key("outputs"), r.outputs);
  }
  if (!r.artifacts.empty()) {
    writeStrings(w.Key("artifacts"), r.artifacts);
  }
  if (!r.errors.empty()) {
    w.Key("errors").BeginArray();
    for (const errors::RunError& e : r.errors) {
      writeError(w, e);
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace fq::engine
