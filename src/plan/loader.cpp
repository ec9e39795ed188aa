// Loading a plan: the file's bytes decoded from YAML into the plan records,
// then the two checks that loading owns (some steps, a name).
#include <algorithm>
#include <cctype>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/base.h"
#include "plan/plan.h"
#include "yaml/yaml.h"

namespace fq::plan {

namespace {

using yaml::Decoder;
using yaml::Node;
using Warnings = std::vector<std::string>;

constexpr std::string_view kPlanKeys[] = {"name", "description", "inputs",
                                          "steps"};
constexpr std::string_view kInputKeys[] = {"required", "description",
                                           "default"};
constexpr std::string_view kStepKeys[] = {
    "id", "name", "run", "action", "with", "outputs", "destructive", "http"};

// Keys this close to a known one are taken for misspellings of it.
constexpr size_t kTypoDistance = 2;

bool equalFoldingCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The edit distance of a and b in bytes, or kTypoDistance + 1 when it is
// larger: texts whose lengths differ by more are not compared at all.
size_t editDistance(std::string_view a, std::string_view b) {
  size_t longer = std::max(a.size(), b.size());
  if (longer - std::min(a.size(), b.size()) > kTypoDistance) {
    return kTypoDistance + 1;
  }
  return base::EditDistance(a, b);
}

// The known key that an unknown one most likely misspells: one equal to it
// but for case, else the nearest within kTypoDistance; empty when none is.
std::string_view meantKey(std::string_view key,
                          std::span<const std::string_view> known) {
  for (std::string_view k : known) {
    if (equalFoldingCase(key, k)) {
      return k;
    }
  }
  std::string_view best;
  size_t best_distance = kTypoDistance + 1;
  for (std::string_view k : known) {
    size_t d = editDistance(key, k);
    if (d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

// Unknown keys are ignored, but one that looks like a misspelt field would
// silently drop what it was meant to say (a guard such as "destructive").
void checkUnknownKey(Warnings* w, const std::string& key, int line,
                     std::span<const std::string_view> known) {
  if (w == nullptr) {
    return;
  }
  std::string_view meant = meantKey(key, known);
  if (!meant.empty()) {
    w->push_back("line " + std::to_string(line) + ": unknown key " +
                 base::Quote(key) + " (did you mean " + base::Quote(meant) +
                 "?)");
  }
}

// A null value still makes an entry, with empty text.
void decodeStringMap(Decoder& d, const Node& n, StringMap& out) {
  d.Mapping(n, "map[string]string",
            [&](const std::string& key, const Node& value, int) {
              std::string text;
              if (d.String(value, text) || Decoder::IsNull(value)) {
                out[key] = std::move(text);
              }
            });
}

bool decodeInput(Decoder& d, const Node& n, Input& in, Warnings* w) {
  return d.Mapping(n, "plan.Input",
                   [&](const std::string& key, const Node& value, int line) {
                     if (key == "required") {
                       d.Bool(value, in.required);
                     } else if (key == "description") {
                       d.String(value, in.description);
                     } else if (key == "default") {
                       d.String(value, in.default_value);
                     } else {
                       checkUnknownKey(w, key, line, kInputKeys);
                     }
                   });
}

void decodeInputs(Decoder& d, const Node& n, std::map<std::string, Input>& out,
                  Warnings* w) {
  d.Mapping(n, "map[string]plan.Input",
            [&](const std::string& key, const Node& value, int) {
              Input in;
              if (decodeInput(d, value, in, w) || Decoder::IsNull(value)) {
                out[key] = std::move(in);
              }
            });
}

void decodeHTTP(Decoder& d, const Node& n, HTTPRequest& r) {
  d.Mapping(n, "plan.HTTPRequest",
            [&](const std::string& key, const Node& value, int) {
              if (key == "url") {
                d.String(value, r.url);
              } else if (key == "method") {
                d.String(value, r.method);
              } else if (key == "headers") {
                decodeStringMap(d, value, r.headers);
              } else if (key == "body") {
                d.String(value, r.body);
              }
            });
}

// The texts of a step; its maps and "http" are absent when null.
void decodeStepText(Decoder& d, const std::string& key, const Node& value,
                    int line, Step& s, Warnings* w) {
  if (key == "id") {
    d.String(value, s.id);
  } else if (key == "name") {
    d.String(value, s.description);
  } else if (key == "run") {
    d.String(value, s.run);
  } else if (key == "action") {
    d.String(value, s.action);
  } else if (key == "destructive") {
    d.Bool(value, s.destructive);
  } else {
    checkUnknownKey(w, key, line, kStepKeys);
  }
}

bool decodeStep(Decoder& d, const Node& n, Step& s, Warnings* w) {
  return d.Mapping(n, "plan.Step",
                   [&](const std::string& key, const Node& value, int line) {
                     if (key == "with") {
                       decodeStringMap(d, value, s.params);
                     } else if (key == "outputs") {
                       if (!Decoder::IsNull(value)) {
                         decodeStringMap(d, value, s.outputs.emplace());
                       }
                     } else if (key == "http") {
                       if (!Decoder::IsNull(value)) {
                         decodeHTTP(d, value, s.http.emplace());
                       }
                     } else {
                       decodeStepText(d, key, value, line, s, w);
                     }
                   });
}

// A null item makes no step, so positions count only the steps kept.
void decodeSteps(Decoder& d, const Node& n, std::vector<Step>& out,
                 Warnings* w) {
  d.Sequence(n, "[]plan.Step", [&](const Node& item) {
    Step s;
    if (decodeStep(d, item, s, w)) {
      out.push_back(std::move(s));
    }
  });
}

// A step or input read more than once through aliases names its keys once;
// without aliases no node is read twice, so there is nothing to drop.
void dropRepeats(Warnings& lines, size_t from) {
  // The lines are only viewed until all repeats are known, then moved.
  std::unordered_set<std::string_view> seen;
  seen.reserve(lines.size() - from);
  std::vector<bool> repeated(lines.size());
  for (size_t i = from; i < lines.size(); ++i) {
    repeated[i] = !seen.insert(lines[i]).second;
  }
  size_t kept = from;
  for (size_t i = from; i < lines.size(); ++i) {
    if (repeated[i]) {
      continue;
    }
    if (kept != i) {
      lines[kept] = std::move(lines[i]);
    }
    ++kept;
  }
  lines.resize(kept);
}

Expected<void> decodePlan(const Node& root, Plan& p, Warnings* w) {
  Decoder d;
  d.Mapping(root, "plan.Plan",
            [&](const std::string& key, const Node& value, int line) {
              if (key == "name") {
                d.String(value, p.name);
              } else if (key == "description") {
                d.String(value, p.description);
              } else if (key == "inputs") {
                decodeInputs(d, value, p.inputs, w);
              } else if (key == "steps") {
                decodeSteps(d, value, p.steps, w);
              } else {
                checkUnknownKey(w, key, line, kPlanKeys);
              }
            });
  return d.Finish();
}

}  // namespace

Expected<Plan> LoadFile(const std::string& path,
                        std::vector<std::string>* warnings) {
  Expected<std::string> text = base::ReadFile(path);
  if (!text.ok()) {
    return text.error().Wrap("reading plan file");
  }
  return Load(*text, warnings);
}

Expected<Plan> Load(std::string_view data, std::vector<std::string>* warnings) {
  Expected<yaml::Document> doc = yaml::Parse(data);
  if (!doc.ok()) {
    return doc.error().Wrap("parsing YAML");
  }
  Plan p;
  if (doc->root()) {
    size_t earlier = warnings ? warnings->size() : 0;
    Expected<void> decoded = decodePlan(*doc->root(), p, warnings);
    if (warnings && doc->has_aliases()) {
      dropRepeats(*warnings, earlier);
    }
    if (!decoded.ok()) {
      return decoded.error().Wrap("parsing YAML");
    }
  }
  if (p.steps.empty()) {
    return Error("plan has no steps");
  }
  if (p.name.empty()) {
    return Error("plan has no name");
  }
  return p;
}

}  // namespace fq::plan
