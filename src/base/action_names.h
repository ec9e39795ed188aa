// The names of the built-in actions, kept below both of their readers: the
// plan validator accepts exactly these, and the action registry holds one
// action under each.
#pragma once

#include <array>
#include <string_view>

namespace fq::base {

inline constexpr std::string_view kFileWrite = "file.write";
inline constexpr std::string_view kFileAppend = "file.append";
inline constexpr std::string_view kJSONGet = "json.get";
inline constexpr std::string_view kJSONSet = "json.set";
inline constexpr std::string_view kEnvGet = "env.get";
inline constexpr std::string_view kHTTP = "http";

inline constexpr std::array<std::string_view, 6> kActionNames = {
    kFileWrite, kFileAppend, kJSONGet, kJSONSet, kEnvGet, kHTTP};

}  // namespace fq::base
