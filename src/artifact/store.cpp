// The run-record store: the run directory, step output files and result.json.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "artifact/artifact.h"
#include "base/base.h"

namespace fq::artifact {

namespace {

bool isDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates one directory whose parent exists; an existing directory is fine.
Expected<void> makeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) {
    return {};
  }
  int err = errno;
  if (err == EEXIST) {
    if (isDir(path)) {
      return {};
    }
    err = ENOTDIR;
  }
  return base::SysError("mkdir", path, err);
}

// mkdir -p with 0755: each missing directory from the top down.
Expected<void> makeDirAll(const std::string& path) {
  if (isDir(path)) {
    return {};
  }
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    Expected<void> made = makeDir(path.substr(0, slash));
    if (!made.ok()) {
      return made;
    }
  }
  return makeDir(path);
}

Expected<void> writeAll(int fd, std::string_view data,
                        const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return base::SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates or truncates the file with 0644. A write that fails part way
// removes the file rather than leave half of it behind.
Expected<void> writeFile(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return base::SysError("open", path, errno);
  }
  Expected<void> written = writeAll(fd, data, path);
  if (close(fd) != 0 && written.ok()) {
    written = base::SysError("close", path, errno);
  }
  if (!written.ok()) {
    unlink(path.c_str());
  }
  return written;
}

}  // namespace

Expected<Store> New(const std::string& run_id, const std::string& work_dir) {
  std::string runs =
      base::JoinPath(base::JoinPath(work_dir, ".farrowquill"), "runs");
  Store store{run_id, base::JoinPath(runs, run_id)};
  Expected<void> made = makeDirAll(base::JoinPath(store.base_dir, "steps"));
  if (!made.ok()) {
    return made.error().Wrap("creating artifact dir");
  }
  return store;
}

Expected<void> WriteStepOutput(const Store& store, const std::string& step_id,
                               std::string_view stdout_text,
                               std::string_view stderr_text) {
  // The files must lie directly in steps/: a separator (or a NUL, which would
  // cut the name short) would put them somewhere else.
  if (step_id.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return Error("invalid step id " + base::Quote(step_id) +
                 ": not usable as a file name");
  }
  std::string stem = base::JoinPath(store.base_dir, "steps") + "/" + step_id;
  if (!stdout_text.empty()) {
    Expected<void> out = writeFile(stem + ".stdout", stdout_text);
    if (!out.ok()) {
      return out;
    }
  }
  if (!stderr_text.empty()) {
    return writeFile(stem + ".stderr", stderr_text);
  }
  return {};
}

Expected<void> WriteResult(const Store& store, std::string_view json) {
  return writeFile(base::JoinPath(store.base_dir, "result.json"), json);
}

}  // namespace fq::artifact
