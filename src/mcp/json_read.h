// Reading the tool server's JSON records: checking a text, walking an object's
// members in written order, and decoding fields by type. Private to src/mcp.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace fq::mcp {

// A checked JSON text: the text as given, or its repaired copy when it held
// bytes or escapes to replace. Reads as the text it stands for.
// Views of its text stay valid when it is moved.
class CheckedJson {
 public:
  CheckedJson() = default;

  explicit CheckedJson(std::string_view original) : original_(original) {}

  explicit CheckedJson(std::string repaired)
      : repaired_(std::make_unique<const std::string>(std::move(repaired))) {}

  std::string_view text() const {
    return repaired_ ? std::string_view(*repaired_) : original_;
  }

  operator std::string_view() const { return text(); }  // NOLINT

 private:
  std::string_view original_;
  std::unique_ptr<const std::string> repaired_;
};

// The text made ready for decoding when it holds exactly one JSON value (blanks
// around it allowed, a NUL byte nowhere, numbers of any size) nested at most
// 10000 deep: each byte that is not valid UTF-8 and each unpaired surrogate
// escape inside strings becomes U+FFFD, as a lenient reader decodes them. Only
// a text that needs such a repair is copied; otherwise the result views text,
// which must outlive it. nullopt when the text is no such value.
std::optional<CheckedJson> checkJson(std::string_view text);

// Whether the text is exactly one strict JSON value with blanks around it,
// nested at most 10000 deep: no repair, numbers of any size, no NUL byte.
// Reads the text once and keeps no copy of any token.
bool isJsonValue(std::string_view text);

// The length of the first JSON value of the text, leading blanks included;
// what follows it is not looked at. For a text that is not JSON, a length
// whose prefix checkJson rejects.
size_t firstValueLength(std::string_view text);

enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

// The kind of a checked JSON value.
JsonKind kindOf(std::string_view json);

// One member of a JSON object: its decoded key and its value's text.
struct JsonMember {
  std::string key;
  std::string_view value;
};

// The members of a checked JSON object in written order, repeated keys kept.
std::vector<JsonMember> objectMembers(std::string_view object);

// The elements of a checked JSON array in order, each as its JSON text.
std::vector<std::string_view> arrayItems(std::string_view array);

// True when a member key fills the record field named field (lower-case):
// equal, or equal when letter case is ignored.
bool keyMatches(std::string_view key, std::string_view field);

// The text of a checked JSON string; the empty text for any other kind.
std::string textOrEmpty(std::string_view json);

// Decodes a text field: a string replaces out, null leaves it as it is;
// false for any other kind.
bool readText(std::string_view json, std::string& out);

// Adds each member of a checked JSON object to out, later keys winning; values
// that are not strings become the empty text.
void mergeTextMap(std::string_view object,
                  std::map<std::string, std::string>& out);

// A checked JSON value as a generic value; nullopt when a number in it lies
// beyond the double range. -0 keeps its sign wherever it stands.
std::optional<nlohmann::json> genericValue(std::string_view json);

}  // namespace fq::mcp
