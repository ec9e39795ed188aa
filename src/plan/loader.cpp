// Loading a plan: the file's bytes decoded from YAML into the plan records,
// then the two checks that loading owns (some steps, a name).
#include <string>
#include <utility>

#include "base/base.h"
#include "plan/plan.h"
#include "yaml/yaml.h"

namespace fq::plan {

namespace {

using yaml::Decoder;
using yaml::Node;

// A null value still makes an entry, with empty text.
void decodeStringMap(Decoder& d, const Node& n, StringMap& out) {
  d.Mapping(n, "map[string]string",
            [&](const std::string& key, const Node& value) {
              std::string text;
              if (d.String(value, text) || Decoder::IsNull(value)) {
                out[key] = std::move(text);
              }
            });
}

bool decodeInput(Decoder& d, const Node& n, Input& in) {
  return d.Mapping(n, "plan.Input",
                   [&](const std::string& key, const Node& value) {
                     if (key == "required") {
                       d.Bool(value, in.required);
                     } else if (key == "description") {
                       d.String(value, in.description);
                     } else if (key == "default") {
                       d.String(value, in.default_value);
                     }
                   });
}

void decodeInputs(Decoder& d, const Node& n,
                  std::map<std::string, Input>& out) {
  d.Mapping(n, "map[string]plan.Input",
            [&](const std::string& key, const Node& value) {
              Input in;
              if (decodeInput(d, value, in) || Decoder::IsNull(value)) {
                out[key] = std::move(in);
              }
            });
}

void decodeHTTP(Decoder& d, const Node& n, HTTPRequest& r) {
  d.Mapping(n, "plan.HTTPRequest",
            [&](const std::string& key, const Node& value) {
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
                    Step& s) {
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
  }
}

bool decodeStep(Decoder& d, const Node& n, Step& s) {
  return d.Mapping(n, "plan.Step",
                   [&](const std::string& key, const Node& value) {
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
                       decodeStepText(d, key, value, s);
                     }
                   });
}

// A null item makes no step, so positions count only the steps kept.
void decodeSteps(Decoder& d, const Node& n, std::vector<Step>& out) {
  d.Sequence(n, "[]plan.Step", [&](const Node& item) {
    Step s;
    if (decodeStep(d, item, s)) {
      out.push_back(std::move(s));
    }
  });
}

Expected<void> decodePlan(const Node& root, Plan& p) {
  Decoder d;
  d.Mapping(root, "plan.Plan", [&](const std::string& key, const Node& value) {
    if (key == "name") {
      d.String(value, p.name);
    } else if (key == "description") {
      d.String(value, p.description);
    } else if (key == "inputs") {
      decodeInputs(d, value, p.inputs);
    } else if (key == "steps") {
      decodeSteps(d, value, p.steps);
    }
  });
  return d.Finish();
}

}  // namespace

Expected<Plan> LoadFile(const std::string& path) {
  Expected<std::string> text = base::ReadFile(path);
  if (!text.ok()) {
    return text.error().Wrap("reading plan file");
  }
  return Load(*text);
}

Expected<Plan> Load(std::string_view data) {
  Expected<yaml::Document> doc = yaml::Parse(data);
  if (!doc.ok()) {
    return doc.error().Wrap("parsing YAML");
  }
  Plan p;
  if (doc->root()) {
    Expected<void> decoded = decodePlan(*doc->root(), p);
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
