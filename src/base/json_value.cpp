// Generic JSON values through the one writer.
#include "base/json_value.h"

#include <algorithm>
#include <vector>

namespace fq::base {
namespace {

// The index just past the string that opens at s[i].
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    i += s[i] == '\\' ? 1 : 0;
  }
  return i + 1;
}

// Whether s[i] opens a number that is just "-0": no more digits, no fraction,
// no exponent. A "-" after an "e" is an exponent's sign, not a number's.
bool bareNegativeZero(std::string_view s, size_t i) {
  if (s.substr(i, 2) != "-0" ||
      (i > 0 && (s[i - 1] == 'e' || s[i - 1] == 'E'))) {
    return false;
  }
  return i + 2 == s.size() ||
         std::string_view("0123456789.eE").find(s[i + 2]) ==
             std::string_view::npos;
}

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

std::optional<std::string> SignedZerosAsFractions(std::string_view json) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < json.size();) {
    if (json[i] == '"') {
      i = skipString(json, i);
    } else if (bareNegativeZero(json, i)) {
      i += 2;
      out.append(json.substr(copied, i - copied)).append(".0");
      copied = i;
    } else {
      ++i;
    }
  }
  if (copied == 0) {
    return std::nullopt;
  }
  return out.append(json.substr(copied));
}

void WriteJsonValue(JsonWriter& w, const nlohmann::json& v) {
  writeValue(w, v);
}

void WriteJsonValue(JsonWriter& w, const nlohmann::ordered_json& v) {
  writeValue(w, v);
}

}  // namespace fq::base
