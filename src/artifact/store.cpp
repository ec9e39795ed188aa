// The run-record store: the run directory, step output files and result.json.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "artifact/artifact.h"
#include "base/base.h"

namespace fq::artifact {

namespace {

constexpr char kResultTemp[] = ".result.json.tmp";

// Ours, or root's: anyone else could swap in what we then write through.
bool trustedOwner(const struct stat& st) {
  return st.st_uid == geteuid() || st.st_uid == 0;
}

Error untrusted(const std::string& path) {
  return Error(path + ": not a directory owned by the current user or root");
}

// Opens name below dir_fd as a directory we may trust; a symlink is taken
// only when allow_link is set and both the link and its target are trusted.
Expected<base::UniqueFd> openTrusted(int dir_fd, const char* name,
                                     const std::string& path, bool allow_link) {
  // Named as the mkdir it completes: "mkdir x: not a directory".
  struct stat link;
  if (fstatat(dir_fd, name, &link, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::SysError("mkdir", path, errno);
  }
  int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (S_ISLNK(link.st_mode)) {
    if (!allow_link || !trustedOwner(link)) {
      return untrusted(path);
    }
    flags &= ~O_NOFOLLOW;
  }
  int fd = openat(dir_fd, name, flags);
  if (fd < 0) {
    return base::SysError("mkdir", path, errno);
  }
  base::UniqueFd dir(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || !trustedOwner(st)) {
    return untrusted(path);
  }
  return dir;
}

// mkdir that accepts an existing entry; what it is gets checked on opening.
Expected<void> makeDir(int dir_fd, const char* name, const std::string& path,
                       bool must_be_new) {
  if (mkdirat(dir_fd, name, 0755) == 0 || (errno == EEXIST && !must_be_new)) {
    return {};
  }
  return base::SysError("mkdir", path, errno);
}

Expected<base::UniqueFd> makeAndOpen(int dir_fd, const char* name,
                                     const std::string& path, bool must_be_new,
                                     bool allow_link) {
  Expected<void> made = makeDir(dir_fd, name, path, must_be_new);
  if (!made.ok()) {
    return made.error();
  }
  return openTrusted(dir_fd, name, path, allow_link);
}

// The work directory itself, cleaned as the record's paths are, made when
// missing.
Expected<base::UniqueFd> openWorkDir(const std::string& work_dir) {
  const std::string path = base::CleanPath(work_dir);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    Expected<void> made = base::MakeDirs(path);
    if (!made.ok()) {
      return made.error();
    }
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    return base::SysError("open", path, errno);
  }
  return base::UniqueFd(fd);
}

// The directories from the work directory down to steps/, each opened
// through its parent's descriptor.
Expected<Store> makeRunDirs(Store store, const std::string& work_dir) {
  Expected<base::UniqueFd> work = openWorkDir(work_dir);
  if (!work.ok()) {
    return work.error();
  }
  const std::string top = base::JoinPath(work_dir, ".farrowquill");
  Expected<base::UniqueFd> fq =
      makeAndOpen(work->get(), ".farrowquill", top, false, true);
  if (!fq.ok()) {
    return fq.error();
  }
  const std::string runs = base::JoinPath(top, "runs");
  Expected<base::UniqueFd> runs_dir =
      makeAndOpen(fq->get(), "runs", runs, false, false);
  if (!runs_dir.ok()) {
    return runs_dir.error();
  }
  Expected<base::UniqueFd> run = makeAndOpen(
      runs_dir->get(), store.run_id.c_str(), store.base_dir, true, false);
  if (!run.ok()) {
    return run.error();
  }
  Expected<base::UniqueFd> steps =
      makeAndOpen(run->get(), "steps", base::JoinPath(store.base_dir, "steps"),
                  true, false);
  if (!steps.ok()) {
    return steps.error();
  }
  store.run_dir = std::move(*run);
  store.steps_dir = std::move(*steps);
  return store;
}

// Creates name below dir_fd as a new file with 0644, never through a
// symlink. A write that fails part way removes the file rather than leave
// half of it behind.
Expected<void> writeNew(int dir_fd, const char* name, const std::string& path,
                        std::string_view data) {
  base::UniqueFd fd(openat(dir_fd, name,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0644));
  if (fd.get() < 0) {
    return base::SysError("open", path, errno);
  }
  Expected<void> written = base::WriteAll(fd.get(), {data}, path);
  if (written.ok()) {
    written = fd.Close(path);
  }
  if (!written.ok()) {
    unlinkat(dir_fd, name, 0);
  }
  return written;
}

}  // namespace

Expected<Store> New(const std::string& run_id, const std::string& work_dir) {
  Store store;
  store.run_id = run_id;
  store.base_dir = base::JoinPath(
      base::JoinPath(base::JoinPath(work_dir, ".farrowquill"), "runs"), run_id);
  Expected<Store> made = makeRunDirs(std::move(store), work_dir);
  if (!made.ok()) {
    return made.error().Wrap("creating artifact dir");
  }
  return made;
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
  const std::string stem = base::JoinPath(store.base_dir, "steps") + "/";
  for (auto [text, ext] :
       {std::pair{stdout_text, ".stdout"}, std::pair{stderr_text, ".stderr"}}) {
    if (text.empty()) {
      continue;
    }
    const std::string name = step_id + ext;
    Expected<void> w =
        writeNew(store.steps_dir.get(), name.c_str(), stem + name, text);
    if (!w.ok()) {
      return w;
    }
  }
  return {};
}

ResultFile::ResultFile(int dir_fd, base::UniqueFd fd, std::string path)
    : dir_fd_(dir_fd), fd_(std::move(fd)), path_(std::move(path)) {}

ResultFile::~ResultFile() {
  discard();
}

void ResultFile::discard() {
  if (fd_.get() >= 0) {
    fd_ = base::UniqueFd();
    unlinkat(dir_fd_, kResultTemp, 0);
  }
}

Expected<ResultFile> ResultFile::Begin(const Store& store) {
  const std::string path = base::JoinPath(store.base_dir, "result.json");
  const int dir = store.run_dir.get();
  // A temporary file left by an earlier attempt of ours gives way.
  unlinkat(dir, kResultTemp, 0);
  base::UniqueFd fd(openat(dir, kResultTemp,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0644));
  if (fd.get() < 0) {
    return base::SysError("open", path, errno);
  }
  return ResultFile(dir, std::move(fd), path);
}

bool ResultFile::Append(std::string_view data) {
  if (!error_) {
    Expected<void> w = base::WriteAll(fd_.get(), {data}, path_);
    if (!w.ok()) {
      error_ = w.error();
    }
  }
  return !error_;
}

Expected<void> ResultFile::Commit() {
  if (!error_) {
    Expected<void> closed = fd_.Close(path_);
    if (!closed.ok()) {
      error_ = closed.error();
    }
  }
  if (!error_ && renameat(dir_fd_, kResultTemp, dir_fd_, "result.json") != 0) {
    error_ = base::SysError("rename", path_, errno);
  }
  if (error_) {
    discard();
    unlinkat(dir_fd_, kResultTemp, 0);
    return *error_;
  }
  return {};
}

}  // namespace fq::artifact
