// The six built-in actions and the internal pieces shared by their sources
// and tests; the rest of the program sees only action.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "action/action.h"
#include "action/http_client.h"

namespace fq::action {

// The parameter's value; an absent parameter reads as the empty text.
const std::string& param(const StringMap& params, const std::string& name);

// "<prefix>: <what> holds a NUL byte" when text does: the system would see it
// cut short there. The prefix is the action's name or its failure's prefix.
Expected<void> noNul(std::string_view prefix, std::string_view what,
                     std::string_view text);

class EnvGet final : public Action {
 public:
  std::string DryRun(const StringMap& params) const override;
  Expected<StringMap> Execute(const StringMap& params) const override;
};

class FileWrite final : public Action {
 public:
  std::string DryRun(const StringMap& params) const override;
  Expected<StringMap> Execute(const StringMap& params) const override;
};

class FileAppend final : public Action {
 public:
  std::string DryRun(const StringMap& params) const override;
  Expected<StringMap> Execute(const StringMap& params) const override;
};

// json.get and json.set read regular files of at most 16 MiB only
// (base::ReadFile): a FIFO or device fails at once instead of hanging.
class JSONGet final : public Action {
 public:
  std::string DryRun(const StringMap& params) const override;
  Expected<StringMap> Execute(const StringMap& params) const override;
};

class JSONSet final : public Action {
 public:
  std::string DryRun(const StringMap& params) const override;
  Expected<StringMap> Execute(const StringMap& params) const override;
};

class HTTPAction final : public Action {
 public:
  explicit HTTPAction(std::unique_ptr<HTTPClient> client)
      : client_(std::move(client)) {}

  std::string DryRun(const StringMap& params) const override;
  // Send within Reach::kAny.
  Expected<StringMap> Execute(const StringMap& params) const override;
  Expected<StringMap> Send(const StringMap& params, Reach reach) const;

 private:
  std::unique_ptr<HTTPClient> client_;
};

// The "http" action with a client limited to 60 seconds per exchange and
// kMaxBodyBytes per response body.
std::unique_ptr<HTTPAction> NewHTTPAction();

// The value under keys, or "key %q not found" / "key %q: not an object".
Expected<const nlohmann::json*> getPath(const nlohmann::json& top,
                                        const std::vector<std::string>& keys);

// Stores value as a JSON string under keys, creating missing objects on the
// way; "key %q: not an object" (naming the next key) when a member in the way
// holds something else.
Expected<void> setPath(nlohmann::json& top,
                       const std::vector<std::string>& keys,
                       const std::string& value);

// The "value" text of json.get: map[k:v], [a b], <nil>, numbers like %v.
std::string formatValue(const nlohmann::json& v);

}  // namespace fq::action
