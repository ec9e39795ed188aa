// Helpers shared by the tool server's tests: answering request lines in
// process and a temporary directory for plan files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/dispatch.h"

namespace fq::mcp {

// The response line (without line feed) that the server writes for one
// request line; empty for a notification, which is dispatched unanswered.
inline std::string answer(std::string_view line, const std::string& work_dir,
                          const std::string& plans_dir = "") {
  std::optional<JSONRPCRequest> req = decodeRequest(line);
  if (req && req->kind == MessageKind::kNotification) {
    (void)dispatch(*req, ServerOptions{work_dir, plans_dir});
    return "";
  }
  return encodeResponse(
      req ? serveRequest(std::move(*req), ServerOptions{work_dir, plans_dir})
          : parseErrorResponse());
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

// A fresh directory removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "fq-mcp-XXXXXX").string();
    const char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr) << "mkdtemp failed";
    path_ = made != nullptr ? made : "";
  }

  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ec);
    }
  }

  const std::string& path() const { return path_; }

  // Writes a file below the directory, creating its parents.
  void Write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  std::string path_;
};

}  // namespace fq::mcp
