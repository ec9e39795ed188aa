// The registry: one shared instance per action name, filled once.
#include <memory>

#include "action/actions.h"
#include "base/action_names.h"
#include "base/base.h"

namespace fq::action {
namespace {

using Registry = std::map<std::string, std::unique_ptr<Action>, std::less<>>;

// One action under each of base::kActionNames, the names plans may use.
Registry* newRegistry() {
  auto* r = new Registry();
  r->emplace(base::kFileWrite, std::make_unique<FileWrite>());
  r->emplace(base::kFileAppend, std::make_unique<FileAppend>());
  r->emplace(base::kJSONGet, std::make_unique<JSONGet>());
  r->emplace(base::kJSONSet, std::make_unique<JSONSet>());
  r->emplace(base::kEnvGet, std::make_unique<EnvGet>());
  r->emplace(base::kHTTP, NewHTTPAction());
  return r;
}

// Never destroyed: requests on server threads may still use the HTTP client
// while the process exits.
const Registry& registry() {
  static const Registry* r = newRegistry();
  return *r;
}

}  // namespace

const std::string& param(const StringMap& params, const std::string& name) {
  static const std::string kEmpty;
  auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
}

Expected<void> noNul(std::string_view prefix, std::string_view what,
                     std::string_view text) {
  if (text.find('\0') == std::string_view::npos) {
    return {};
  }
  return Error(std::string(prefix) + ": " + std::string(what) +
               " holds a NUL byte");
}

Expected<const Action*> Get(std::string_view name) {
  const Registry& r = registry();
  auto it = r.find(name);
  if (it == r.end()) {
    return Error("unknown action " + base::Quote(name));
  }
  return static_cast<const Action*>(it->second.get());
}

Expected<StringMap> SendHTTP(const StringMap& params, Reach reach) {
  // The registry puts an HTTPAction under this name and nothing else.
  const auto& http =
      static_cast<const HTTPAction&>(*registry().find(base::kHTTP)->second);
  return http.Send(params, reach);
}

}  // namespace fq::action
