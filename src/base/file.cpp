// The file layer: the descriptor owner, whole-file reading, writes that go on
// until all is written, mkdir -p, and the atomic replacement of a file.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <new>
#include <optional>

#include "base/base.h"

namespace fq::base {

namespace {

// Readable from the program's stop on (SetStopFd); -1 until set.
std::atomic<int> stop_fd{-1};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Expected<void> UniqueFd::Close(std::string_view path) {
  // The descriptor is gone even when close fails; it is never closed twice.
  if (close(release()) != 0) {
    return SysError("close", path, errno);
  }
  return {};
}

namespace {

Error tooLarge(const std::string& path, size_t max_bytes) {
  return Error("read " + path + ": file too large (more than " +
               std::to_string(max_bytes) + " bytes)");
}

// Only a regular file has an end that comes: a FIFO or a terminal may block
// forever, and a device such as /dev/zero never ends.
Expected<void> checkRegular(const struct stat& st, const std::string& path,
                            size_t max_bytes) {
  if (S_ISDIR(st.st_mode)) {
    return SysError("read", path, EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    return Error("read " + path + ": not a regular file");
  }
  if (static_cast<size_t>(st.st_size) > max_bytes) {
    return tooLarge(path, max_bytes);
  }
  return {};
}

// Reads to the end, but never more than one byte past max_bytes: a file
// may grow while it is read, and some report no size at all.
Expected<std::string> readAll(int fd, const std::string& path, size_t max_bytes,
                              size_t size) {
  std::string data;
  data.reserve(size);
  char buf[65536];
  for (;;) {
    size_t want = std::min(sizeof buf, max_bytes + 1 - data.size());
    ssize_t n = read(fd, buf, want);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return SysError("read", path, errno);
    }
    if (n == 0) {
      return data;
    }
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > max_bytes) {
      return tooLarge(path, max_bytes);
    }
  }
}

// Checks again what was opened, which may have been swapped since the path
// was looked at.
Expected<std::string> readOpened(int fd, const std::string& path,
                                 size_t max_bytes) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return SysError("stat", path, errno);
  }
  Expected<void> regular = checkRegular(st, path, max_bytes);
  if (!regular.ok()) {
    return regular.error();
  }
  return readAll(fd, path, max_bytes, static_cast<size_t>(st.st_size));
}

}  // namespace

Expected<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  // The system would open the path cut at its first NUL byte.
  if (path.find('\0') != std::string::npos) {
    return Error("open " + Quote(path) + ": the path holds a NUL byte");
  }
  // Checked before opening too: opening a device or a FIFO can have effects
  // of its own, such as releasing a writer that waits for a reader.
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    Expected<void> regular = checkRegular(st, path, max_bytes);
    if (!regular.ok()) {
      return regular.error();
    }
  }
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    return SysError("open", path, errno);
  }
  return readOpened(fd.get(), path, max_bytes);
}

Expected<UniqueFd> OpenForWriting(const std::string& path, int flags) {
  UniqueFd fd(
      open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644));
  if (fd.get() < 0) {
    int err = errno;
    struct stat st;
    if (err == ENXIO && stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      return Error(path + " is a FIFO with no reader");
    }
    return SysError("open", path, err);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    return SysError("open", path, errno);
  }
  int status = fcntl(fd.get(), F_GETFL);
  if (S_ISREG(st.st_mode) &&
      (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)) {
    return SysError("open", path, errno);
  }
  return fd;
}

void SetStopFd(int fd) {
  stop_fd.store(fd);
}

namespace {

constexpr size_t kMaxVectors = 8;  // parts per writev; more take more calls

// A caller may be answering that memory ran out; when even the error's text
// cannot be had, a fixed one serves.
Error writeError(std::string_view path, int errnum) {
  try {
    return SysError("write", path, errnum);
  } catch (const std::bad_alloc&) {
    return Error(std::string("write failed"));  // short enough to need no heap
  }
}

// Drops n written bytes from the front of iov[at, count); the index of the
// first part with bytes left.
size_t advance(iovec* iov, size_t at, size_t count, size_t n) {
  while (at < count && n >= iov[at].iov_len) {
    n -= iov[at].iov_len;
    ++at;
  }
  if (at < count) {
    iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + n;
    iov[at].iov_len -= n;
  }
  return at;
}

// A non-blocking descriptor whose reader is slow: true once it can take
// more, false when a stop came first.
bool writableBeforeStop(int fd) {
  pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd.load(), POLLIN, 0}};
  while (poll(fds, fds[1].fd >= 0 ? 2 : 1, -1) < 0) {
    if (errno != EINTR) {
      return true;  // let the write itself say what is wrong
    }
  }
  return (fds[1].revents & POLLIN) == 0;
}

Expected<void> writeVectors(int fd, iovec* iov, size_t count,
                            std::string_view path) {
  size_t at = 0;
  while (at < count) {
    ssize_t n = writev(fd, iov + at, static_cast<int>(count - at));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      if (!writableBeforeStop(fd)) {
        return writeError(path, EINTR);
      }
      continue;
    }
    if (n <= 0) {
      // No progress on bytes that are not empty: stop rather than spin.
      return writeError(path, n < 0 ? errno : EIO);
    }
    at = advance(iov, at, count, static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Expected<void> WriteAll(int fd, std::initializer_list<std::string_view> parts,
                        std::string_view path) {
  std::array<iovec, kMaxVectors> iov{};
  const std::string_view* next = parts.begin();
  while (next != parts.end()) {
    size_t count = 0;
    for (; next != parts.end() && count < iov.size(); ++next) {
      if (!next->empty()) {
        iov[count++] = {const_cast<char*>(next->data()), next->size()};
      }
    }
    Expected<void> written = writeVectors(fd, iov.data(), count, path);
    if (!written.ok()) {
      return written;
    }
  }
  return {};
}

Expected<void> MakeDirs(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Expected<void>()
                               : SysError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    Expected<void> parent = MakeDirs(dir.substr(0, slash));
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
    return SysError("mkdir", dir, err);
  }
  return {};
}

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
          dir + "/." + stem + "." + NewUUID().substr(0, 8) + ".tmp";
      int fd =
          open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        fd_ = UniqueFd(fd);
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
    if (fstat(fd_.get(), &now) != 0) {
      return false;
    }
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        fchown(fd_.get(), old.st_uid, old.st_gid) != 0) {
      return false;
    }
    return fchmod(fd_.get(), old.st_mode & 07777) == 0;
  }

  UniqueFd& fd() { return fd_; }

  const std::string& name() const { return name_; }

  void Keep() { name_.clear(); }

 private:
  UniqueFd fd_;
  std::string name_;
};

Expected<void> writeInPlace(const std::string& path, std::string_view data) {
  Expected<UniqueFd> fd = OpenForWriting(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd.ok()) {
    return fd.error();
  }
  Expected<void> written = WriteAll(fd->get(), {data}, path);
  if (!written.ok()) {
    return written;
  }
  return fd->Close(path);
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
    return SysError("open", path, err);
  }
  if (old != nullptr && !tmp.Adopt(*old)) {
    return writeInPlace(path, data);
  }
  Expected<void> written = WriteAll(tmp.fd().get(), {data}, path);
  if (!written.ok()) {
    return written;
  }
  // Flushed before the rename, so that a crash leaves the old content or the
  // new one, never an empty file.
  if (fsync(tmp.fd().get()) != 0) {
    return SysError("sync", path, errno);
  }
  Expected<void> closed = tmp.fd().Close(path);
  if (!closed.ok()) {
    return closed;
  }
  if (rename(tmp.name().c_str(), target.c_str()) != 0) {
    err = errno;
    return refused(err) ? writeInPlace(path, data)
                        : SysError("rename", path, err);
  }
  tmp.Keep();
  return {};
}

}  // namespace

Expected<void> ReplaceFile(const std::string& path, std::string_view data) {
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
  if (Expected<UniqueFd> probe = OpenForWriting(path, O_WRONLY); !probe.ok()) {
    return probe.error();
  }
  return writeViaTemp(path, *target, data, &st);
}

}  // namespace fq::base
