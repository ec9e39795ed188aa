// Plan records, loading a plan from YAML, and static validation.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace fq::plan {

using StringMap = std::map<std::string, std::string>;

struct Input {
  bool required = false;
  std::string description;
  std::string default_value;  // YAML key "default"
};

struct HTTPRequest {
  std::string url;
  std::string method;
  StringMap headers;
  std::string body;
};

struct Step {
  std::string id;
  std::string description;  // YAML key "name"
  std::string run;
  std::string action;
  StringMap params;  // YAML key "with"
  // Absent (no key or null) differs from present and empty: a shell or action
  // step with an "outputs" mapping always gets an entry in the step outputs.
  std::optional<StringMap> outputs;
  bool destructive = false;
  std::optional<HTTPRequest> http;
};

struct Plan {
  std::string name;
  std::string description;
  std::map<std::string, Input> inputs;
  std::vector<Step> steps;
};

// Reads the whole file and loads it; "reading plan file: <system error>",
// also for anything but a regular file of at most 16 MiB (base::ReadFile).
Expected<Plan> LoadFile(const std::string& path,
                        std::vector<std::string>* warnings = nullptr);

// Decodes a plan document: "parsing YAML: ...", "plan has no steps",
// "plan has no name". Unknown keys are ignored; when warnings is given, each
// unknown key of the plan, an input or a step that equals a known one but
// for case, or is within two edits of one, adds a line in document order,
// also when loading fails:
// line N: unknown key "destructve" (did you mean "destructive"?)
Expected<Plan> Load(std::string_view data,
                    std::vector<std::string>* warnings = nullptr);

// Checks the plan statically and returns the first problem as a RunError.
// provided_inputs: nullptr skips the required-input check; an empty map
// does not.
Expected<void> Validate(const Plan& p, const StringMap* provided_inputs);

}  // namespace fq::plan
