// Tag names and the resolution of a plain scalar's text to the type it
// denotes; shared by the composer and the decoder.
#pragma once

#include <string_view>

namespace fq::yaml {

inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kTimestampTag = "!!timestamp";
inline constexpr std::string_view kMapTag = "!!map";
inline constexpr std::string_view kSeqTag = "!!seq";
inline constexpr std::string_view kMergeTag = "!!merge";

// The tag a plain scalar's text resolves to: null, bool, int, float, the
// timestamp forms when timestamps is true, else str.
std::string_view resolvePlain(std::string_view text, bool timestamps);

// Whether a plain scalar's text is one of the null forms.
bool isNullText(std::string_view text);

}  // namespace fq::yaml
