// Helpers shared by the tool server's tests: answering request lines in
// process, and the temporary directory for plan files.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/dispatch.h"
#include "support/temp_dir.h"

namespace fq::mcp {

// The response line (without line feed) that the server writes for one
// request line; empty for a message that gets no answer.
inline std::string answer(std::string_view line, const std::string& work_dir,
                          const std::string& plans_dir = "") {
  std::optional<JSONRPCRequest> req = decodeRequest(line);
  if (!req) {
    return encodeResponse(parseErrorResponse());
  }
  std::optional<JSONRPCResponse> resp =
      answerMessage(std::move(*req), ServerOptions{work_dir, plans_dir});
  return resp ? encodeResponse(*resp) : "";
}

// The text of the single content item of a tool result response line.
inline std::string toolText(const std::string& response) {
  nlohmann::json j = nlohmann::json::parse(response, nullptr, false);
  const nlohmann::json* text = nullptr;
  if (j.is_object() && j.contains("result")) {
    text = &j["result"]["content"][0]["text"];
  }
  EXPECT_TRUE(text != nullptr && text->is_string()) << response;
  return text != nullptr && text->is_string() ? text->get<std::string>() : "";
}

// The JSON a tool's text holds, which must be an object.
inline nlohmann::json objectIn(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  EXPECT_TRUE(j.is_object()) << text;
  return j;
}

// A plan whose first step is destructive: it writes wiped.txt.
inline constexpr char kDestructivePlan[] = R"(name: careful
steps:
  - id: wipe
    run: echo gone > wiped.txt
    destructive: true
  - id: after
    run: echo after
)";

using test::TempDir;

}  // namespace fq::mcp
