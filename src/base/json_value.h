// Generic JSON values read with nlohmann/json: read with the sign of every
// zero kept, and written through the one writer with object members sorted by
// key bytes, every number as a double.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace fq::base {

// For a valid JSON text: the text with each number written as a bare -0 given
// a fraction (-0.0), so that nlohmann/json, which reads whole numbers as
// integers, keeps its sign. nullopt when the text writes no such number.
std::optional<std::string> SignedZerosAsFractions(std::string_view json);

void WriteJsonValue(JsonWriter& w, const nlohmann::json& v);
void WriteJsonValue(JsonWriter& w, const nlohmann::ordered_json& v);

}  // namespace fq::base
