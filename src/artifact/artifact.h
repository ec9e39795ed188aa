// The run-record store: <work_dir>/.farrowquill/runs/<run_id>/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"

namespace fq::artifact {

// One run's record. Every file is written through the descriptors of the
// run's own directories, so nothing swapped in by a path is ever followed.
struct Store {
  std::string run_id;
  std::string base_dir;
  base::UniqueFd run_dir;
  base::UniqueFd steps_dir;
};

// Makes <work_dir>/.farrowquill/runs/<run_id>/steps/. .farrowquill and runs
// may exist already but must be directories owned by us or by root
// (.farrowquill may be our own symlink to our own directory); the run
// directory must be new. Fails with "creating artifact dir: <reason>".
Expected<Store> New(const std::string& run_id, const std::string& work_dir);

// Writes steps/<step_id>.stdout and steps/<step_id>.stderr for non-empty
// texts, as new files. A step id holding "/" or a NUL byte names no file
// there: nothing is written, and an error is returned.
Expected<void> WriteStepOutput(const Store& store, const std::string& step_id,
                               std::string_view stdout_text,
                               std::string_view stderr_text);

// result.json written in pieces: a temporary file in the run directory that
// Commit renames into place, so the file appears whole or not at all. One
// that is never committed is removed.
class ResultFile {
 public:
  static Expected<ResultFile> Begin(const Store& store);
  ResultFile(ResultFile&& other) noexcept = default;
  ResultFile& operator=(ResultFile&&) = delete;
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;
  ~ResultFile();

  // False once a write has failed; Commit then returns that error.
  bool Append(std::string_view data);

  Expected<void> Commit();

 private:
  ResultFile(int dir_fd, base::UniqueFd fd, std::string path);
  void discard();

  int dir_fd_;
  base::UniqueFd fd_;
  std::string path_;
  std::optional<Error> error_;
};

}  // namespace fq::artifact
