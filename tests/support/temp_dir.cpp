// The one temporary-directory helper of the tests.
#include "support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fq::test {

namespace fs = std::filesystem;

// Creates the directory with mkdtemp and keeps its path. An empty path_ marks a failed creation,
// which counts as a test failure and leaves the destructor nothing to remove.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "fq-test-XXXXXX").string();
  // mkdtemp fills in the X's inside tmpl, so made points into that buffer.
  const char* made = mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "cannot make a temporary directory from " << tmpl;
  }
  path_ = made != nullptr ? made : "";
}

TempDir::~TempDir() {
  if (path_.empty()) {
    return;
  }
  std::error_code ec;
  // Folders a test made read-only would stop the removal for non-root.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // A folder gets its permissions before increment descends into it. Links are left out because
  // chmod would change their target.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      chmod(it->path().c_str(), 0755);
    }
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void TempDir::Write(std::string_view rel, std::string_view content) const {
  fs::path p = fs::path(path_) / rel;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace fq::test
