// The JSON form of a Result: members in declared order, empty optional members
// left out, "retryable" always written.
#include "base/json.h"
#include "engine/engine.h"

namespace fq::engine {

namespace {

// Texts longer than this go to the sink in pieces of this size, so that a
// step's large output is never held a second time as JSON.
constexpr size_t kPiece = 1 << 20;

// The writer and where its text goes: everything written so far is handed on
// at each Flush; after the first refusal nothing more is.
class Stream {
 public:
  Stream(bool indent, const JsonSink& sink) : w(indent), sink_(sink) {}

  void Flush() { Put(w.Take()); }

  void Put(std::string_view piece) {
    if (ok_ && !piece.empty()) {
      ok_ = sink_(piece);
    }
  }

  bool ok() const { return ok_; }

  base::JsonWriter w;

 private:
  const JsonSink& sink_;
  bool ok_ = true;
};

// Where a piece of at most kPiece bytes may end: never inside a UTF-8
// sequence, so each piece is escaped exactly as the whole text would be.
size_t pieceEnd(std::string_view s) {
  if (s.size() <= kPiece) {
    return s.size();
  }
  size_t end = kPiece;
  for (int i = 0; i < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80;
       ++i) {
    --end;
  }
  return end;
}

// A large text as a JSON string, escaped piece by piece.
void streamString(Stream& out, std::string_view key, std::string_view value) {
  out.w.Key(key).Raw("");
  out.Flush();
  out.Put("\"");
  while (!value.empty()) {
    size_t n = pieceEnd(value);
    std::string escaped;
    base::AppendJsonString(escaped, value.substr(0, n));
    out.Put(std::string_view(escaped).substr(1, escaped.size() - 2));
    value.remove_prefix(n);
  }
  out.Put("\"");
}

void optionalString(base::JsonWriter& w, std::string_view key,
                    const std::string& value) {
  if (!value.empty()) {
    w.Key(key).String(value);
  }
}

// A captured text: small ones as any member, large ones streamed.
void capturedText(Stream& out, std::string_view key, const std::string& value) {
  if (value.size() > kPiece) {
    streamString(out, key, value);
  } else {
    optionalString(out.w, key, value);
  }
}

void writeStep(Stream& out, const StepResult& s) {
  base::JsonWriter& w = out.w;
  w.BeginObject();
  w.Key("id").String(s.id);
  w.Key("status").String(s.status);
  if (s.exit_code != 0) {
    w.Key("exit_code").Int(s.exit_code);
  }
  capturedText(out, "stdout_ref", s.stdout_ref);
  capturedText(out, "stderr_ref", s.stderr_ref);
  optionalString(w, "duration", s.duration);
  optionalString(w, "description", s.description);
  optionalString(w, "command", s.command);
  optionalString(w, "dry_run_info", s.dry_run_info);
  w.EndObject();
  out.Flush();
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

void writeStrings(base::JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) {
    w.String(s);
  }
  w.EndArray();
}

}  // namespace

bool WriteResultJSON(const Result& r, bool indent, const JsonSink& sink) {
  Stream out(indent, sink);
  base::JsonWriter& w = out.w;
  w.BeginObject();
  w.Key("run_id").String(r.run_id);
  w.Key("success").Bool(r.success);
  optionalString(w, "failed_step_id", r.failed_step_id);
  w.Key("steps").BeginArray();
  for (const StepResult& s : r.steps) {
    writeStep(out, s);
  }
  w.EndArray();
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
  out.Flush();
  return out.ok();
}

}  // namespace fq::engine
