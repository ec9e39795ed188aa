// Parent directories, whole writes, and the atomic replacement of a file.
#include "action/write_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/base.h"

namespace fq::action {
namespace {

constexpr int kMaxSymlinks = 40;     // the kernel's own limit on a chain
constexpr size_t kMaxTempStem = 64;  // keeps temporary names below NAME_MAX
constexpr int kMaxTempAttempts = 100;

// The directory part as the kernel reads it. Not cleaned lexically: ".." after
// a symlinked directory means that directory's real parent.
std::string dirPart(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string basePart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a chain of symlinks ends at (possibly not existing yet), or nothing
// when the chain cannot be followed; the write then reports why.
std::optional<std::string> finalTarget(const std::string& path) {
  std::string p = path;
  for (int i = 0; i < kMaxSymlinks; ++i) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return p;
    }
    std::string link(PATH_MAX, '\0');
    ssize_t n = readlink(p.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<size_t>(n) == link.size()) {
      return std::nullopt;
    }
    link.resize(static_cast<size_t>(n));
    p = link.starts_with('/') ? link : dirPart(p) + "/" + link;
  }
  return std::nullopt;
}

// A temporary file beside the file it will replace; removed unless kept.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  ~TempFile() {
    if (fd_ >= 0) {
      close(fd_);
    }
    if (!name_.empty()) {
      unlink(name_.c_str());
    }
  }

  // 0 or the errno of the failed creation.
  int Create(const std::string& target) {
    std::string dir = dirPart(target);
    std::string stem = basePart(target).substr(0, kMaxTempStem);
    for (int i = 0; i < kMaxTempAttempts; ++i) {
      std::string name =
          dir + "/." + stem + "." + base::NewUUID().substr(0, 8) + ".tmp";
      fd_ = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ >= 0) {
        name_ = std::move(name);
        return 0;
      }
      if (errno != EEXIST) {
        return errno;
      }
    }
    return EEXIST;
  }

  // Gives the file the owner and permission bits of the one it replaces;
  // false when that is not allowed.
  bool Adopt(const struct stat& old) {
    struct stat now;
    if (fstat(fd_, &now) != 0) {
      return false;
    }
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        fchown(fd_, old.st_uid, old.st_gid) != 0) {
      return false;
    }
    return fchmod(fd_, old.st_mode & 07777) == 0;
  }

  int fd() const { return fd_; }

  const std::string& name() const { return name_; }

  // 0 or the errno of the failed close.
  int Close() {
    int rc = close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

  void Keep() { name_.clear(); }

 private:
  int fd_ = -1;
  std::string name_;
};

Expected<void> writeInPlace(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return base::SysError("open", path, errno);
  }
  if (int err = writeAll(fd, data); err != 0) {
    close(fd);
    return base::SysError("write", path, err);
  }
  if (close(fd) != 0) {
    return base::SysError("close", path, errno);
  }
  return {};
}

bool refused(int err) {
  return err == EACCES || err == EPERM;
}

// Writes data into a new file beside target and renames it over target. old
// is the file being replaced, or null when there is none yet. Where the
// directory refuses the new entry or the rename, the file is written in place
// as it would be without a temporary file.
Expected<void> writeViaTemp(const std::string& path, const std::string& target,
                            std::string_view data, const struct stat* old) {
  TempFile tmp;
  int err = tmp.Create(target);
  if (refused(err)) {
    return writeInPlace(path, data);
  }
  if (err != 0) {
    return base::SysError("open", path, err);
  }
  if (old != nullptr && !tmp.Adopt(*old)) {
    return writeInPlace(path, data);
  }
  if ((err = writeAll(tmp.fd(), data)) != 0) {
    return base::SysError("write", path, err);
  }
  // Flushed before the rename, so that a crash leaves the old content or the
  // new one, never an empty file.
  if (fsync(tmp.fd()) != 0) {
    return base::SysError("sync", path, errno);
  }
  if ((err = tmp.Close()) != 0) {
    return base::SysError("close", path, err);
  }
  if (rename(tmp.name().c_str(), target.c_str()) != 0) {
    err = errno;
    return refused(err) ? writeInPlace(path, data)
                        : base::SysError("rename", path, err);
  }
  tmp.Keep();
  return {};
}

}  // namespace

std::string parentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  return base::CleanPath(path.substr(0, slash + 1));
}

Expected<void> mkdirAll(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Expected<void>()
                               : base::SysError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    Expected<void> parent = mkdirAll(dir.substr(0, slash));
    if (!parent.ok()) {
      return parent;
    }
  }
  if (mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // Another writer may have made it in the meantime.
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return base::SysError("mkdir", dir, err);
  }
  return {};
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errno;
    }
    if (n == 0) {
      return EIO;  // no progress: stop rather than spin
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Expected<void> replaceFile(const std::string& path, std::string_view data) {
  std::optional<std::string> target = finalTarget(path);
  if (!target || path.ends_with('/')) {
    return writeInPlace(path, data);
  }
  struct stat st;
  if (lstat(target->c_str(), &st) != 0) {
    return errno == ENOENT ? writeViaTemp(path, *target, data, nullptr)
                           : writeInPlace(path, data);
  }
  // A device or a file with other names must be changed where it is.
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
    return writeInPlace(path, data);
  }
  // The rename must not let through what opening the file would refuse.
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::SysError("open", path, errno);
  }
  close(fd);
  return writeViaTemp(path, *target, data, &st);
}

}  // namespace fq::action
