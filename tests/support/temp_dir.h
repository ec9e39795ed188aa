// A fresh directory for one test, removed with everything in it when the
// test ends.
#pragma once

#include <string>
#include <string_view>

namespace fq::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // The path of name below the directory.
  std::string Path(std::string_view name) const;

  // Writes a file below the directory, creating its parents.
  void Write(std::string_view rel, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace fq::test
