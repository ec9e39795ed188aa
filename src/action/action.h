// Built-in actions: the Action contract, the registry of six instances, Get.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace fq::action {

using StringMap = std::map<std::string, std::string>;

class Action {
 public:
  virtual ~Action() = default;

  // What Execute would do; no side effects, never fails, checks nothing.
  virtual std::string DryRun(const StringMap& params) const = 0;

  // Performs the action. Error messages begin with the action's name and ": ".
  virtual Expected<StringMap> Execute(const StringMap& params) const = 0;
};

// Where the "http" action may connect. kPublic refuses loopback, private,
// link-local, unspecified and cloud-metadata addresses on every hop, for
// requests whose host a tool caller chose; such requests use no proxy.
enum class Reach { kAny, kPublic };

// Execute of the registered "http" action within reach.
Expected<StringMap> SendHTTP(const StringMap& params, Reach reach);

// The registered action, or "unknown action %q". Exact, case-sensitive match.
// Safe from several threads at once.
Expected<const Action*> Get(std::string_view name);

}  // namespace fq::action
