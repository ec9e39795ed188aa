// Generic JSON values through the one writer.
#include "base/json_value.h"

#include <algorithm>
#include <vector>

namespace fq::base {
namespace {

template <class Json>
void writeValue(JsonWriter& w, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      // Members in ascending byte order of their keys, whatever order they came
      // in.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        members.emplace_back(&it.key(), &it.value());
      }
      std::sort(
          members.begin(), members.end(),
          [](const auto& a, const auto& b) { return *a.first < *b.first; });
      w.BeginObject();
      for (const auto& [key, value] : members) {
        w.Key(*key);
        writeValue(w, *value);
      }
      w.EndObject();
      return;
    }
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const Json& item : v) {
        writeValue(w, item);
      }
      w.EndArray();
      return;
    case nlohmann::json::value_t::string:
      w.String(v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.template get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      w.Number(v.template get<double>());
      return;
    default:
      w.Null();
  }
}

}  // namespace

void WriteJsonValue(JsonWriter& w, const nlohmann::json& v) {
  writeValue(w, v);
}

void WriteJsonValue(JsonWriter& w, const nlohmann::ordered_json& v) {
  writeValue(w, v);
}

}  // namespace fq::base
