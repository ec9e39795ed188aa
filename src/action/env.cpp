// The "env.get" action: one variable of the process environment.
#include <cstdlib>

#include "action/actions.h"
#include "base/base.h"

namespace fq::action {

std::string EnvGet::DryRun(const StringMap& params) const {
  return "Would read environment variable " +
         base::Quote(param(params, "name"));
}

Expected<StringMap> EnvGet::Execute(const StringMap& params) const {
  const std::string& name = param(params, "name");
  if (name.empty()) {
    return Error("env.get: missing required param 'name'");
  }
  Expected<void> whole = noNul("env.get", "name", name);
  if (!whole.ok()) {
    return whole.error();
  }
  // A variable set to the empty text is set: getenv tells it from an unset
  // one by returning "" rather than null. No variable's name holds "=";
  // getenv would match the start of another variable's entry.
  const char* value =
      name.find('=') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
  if (value == nullptr) {
    return Error("env.get: environment variable " + base::Quote(name) +
                 " not set");
  }
  return StringMap{{"value", value}};
}

}  // namespace fq::action
