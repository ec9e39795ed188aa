// Writes generic JSON values read with nlohmann/json through the one writer:
// object members sorted by key bytes, every number as a double.
#pragma once

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace fq::base {

void WriteJsonValue(JsonWriter& w, const nlohmann::json& v);
void WriteJsonValue(JsonWriter& w, const nlohmann::ordered_json& v);

}  // namespace fq::base
