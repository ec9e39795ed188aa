// The run-record store: <work_dir>/.farrowquill/runs/<run_id>/.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"

namespace fq::artifact {

struct Store {
  std::string run_id;
  std::string base_dir;
};

// Makes <work_dir>/.farrowquill/runs/<run_id>/steps/ and its parents.
// A directory that already exists is not an error.
// Fails with "creating artifact dir: <system error>".
Expected<Store> New(const std::string& run_id, const std::string& work_dir);

// Writes steps/<step_id>.stdout and steps/<step_id>.stderr for non-empty texts.
// A step id holding "/" or a NUL byte names no file there: nothing is
// written, and an error is returned.
Expected<void> WriteStepOutput(const Store& store, const std::string& step_id,
                               std::string_view stdout_text,
                               std::string_view stderr_text);

// Writes result.json with the already encoded result.
Expected<void> WriteResult(const Store& store, std::string_view json);

}  // namespace fq::artifact
