// The file layer: whole reads, whole writes through short writes, mkdir -p,
// atomic replacement, and the descriptor owner.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base.h"
#include "support/temp_dir.h"

namespace fq::base {
namespace {

// A fresh directory holding a regular file, a FIFO and links to both.
class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(Path("f.bin"), std::ios::binary) << kBytes;
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
    std::filesystem::create_symlink(Path("f.bin"), Path("to-file"));
    std::filesystem::create_symlink(Path("fifo"), Path("to-fifo"));
  }

  std::string Path(const std::string& name) const {
    return (dir_ / name).string();
  }

  const std::string kBytes{"a\0b\xff", 4};
  test::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
};

std::string outcome(const Expected<std::string>& r) {
  return r.ok() ? "ok: " + *r : r.error().message();
}

// A FIFO without a writer would block an ordinary open forever, and a
// device such as /dev/zero never ends: both fail at once.
TEST_F(ReadFileTest, ReadsRegularFilesOnlyAndNamesThePath) {
  struct Case {
    std::string path, want;
  };

  const Case cases[] = {
      {Path("f.bin"), "ok: " + kBytes},
      {Path("to-file"), "ok: " + kBytes},
      {Path("nope"), "open " + Path("nope") + ": no such file or directory"},
      {dir_.string(), "read " + dir_.string() + ": is a directory"},
      {Path("fifo"), "read " + Path("fifo") + ": not a regular file"},
      {Path("to-fifo"), "read " + Path("to-fifo") + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {"/dev/null", "read /dev/null: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(ReadFile(c.path)), c.want);
  }
}

TEST_F(ReadFileTest, RefusesFilesPastTheLimit) {
  struct Case {
    std::string path;
    size_t limit;
    std::string want;
  };

  const std::string too_large = ": file too large (more than 3 bytes)";
  // /proc files report a size of 0, so the limit also holds while reading.
  const std::string proc = "/proc/self/cmdline";
  const Case cases[] = {
      {Path("f.bin"), 4, "ok: " + kBytes},
      {Path("f.bin"), 3, "read " + Path("f.bin") + too_large},
      {proc, 3, "read " + proc + too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
    EXPECT_EQ(outcome(ReadFile(c.path, c.limit)), c.want);
  }
}

// Sparse files: no disk space is used for the zeros.
TEST_F(ReadFileTest, ReadsUpToSixteenMebibytesByDefault) {
  std::filesystem::resize_file(Path("f.bin"), 16 << 20);
  Expected<std::string> got = ReadFile(Path("f.bin"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), 16u << 20);

  std::filesystem::resize_file(Path("f.bin"), (16 << 20) + 1);
  EXPECT_EQ(
      outcome(ReadFile(Path("f.bin"))),
      "read " + Path("f.bin") + ": file too large (more than 16777216 bytes)");
}

std::string outcome(const Expected<void>& r) {
  return r.ok() ? "ok" : r.error().message();
}

bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndHandsItOnWhenMoved) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  {
    UniqueFd first(fds[0]);
    UniqueFd second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(isOpen(fds[0]));
  }
  EXPECT_FALSE(isOpen(fds[0]));
}

TEST(UniqueFd, CloseNowLeavesNothingToCloseAgain) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  EXPECT_EQ(outcome(write_end.Close("pipe")), "ok");
  EXPECT_EQ(write_end.get(), -1);
  EXPECT_FALSE(isOpen(fds[1]));
  EXPECT_EQ(outcome(UniqueFd(fds[1]).Close("pipe")),
            "close pipe: bad file descriptor");
}

// Reads the pipe to its end on a thread of its own, a little at a time, so
// that the writer waits on a full pipe again and again. The thread blocks
// SIGALRM: the ticks are meant for the writer.
class PipeReader {
 public:
  explicit PipeReader(int fd)
      : thread_([this, fd] {
          sigset_t alarm;
          sigemptyset(&alarm);
          sigaddset(&alarm, SIGALRM);
          pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
          char buf[1000];
          for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            got_.append(buf, static_cast<size_t>(n));
            usleep(20);
          }
        }) {}

  std::string Join() {
    thread_.join();
    return got_;
  }

 private:
  std::string got_;
  std::thread thread_;
};

std::atomic<int> ticks{0};

// A blocked write to a pipe returns early when a signal arrives: the bytes
// taken so far, or EINTR when there were none. A fast interval timer whose
// handler does not restart calls makes both happen to the writer.
class Ticker {
 public:
  Ticker() {
    struct sigaction action = {};
    action.sa_handler = [](int) { ticks++; };
    sigaction(SIGALRM, &action, &old_action_);
    itimerval every{{0, 200}, {0, 200}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }

  ~Ticker() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_action_, nullptr);
  }

 private:
  struct sigaction old_action_ = {};
};

// The pipe holds one page, and more parts than one call carries take
// several calls.
TEST(WriteAll, WritesEveryPartWholeThroughShortWrites) {
  // No two neighbouring stretches alike, so a part written twice or
  // skipped shows.
  auto pattern = [](size_t size, int seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      text[i] = static_cast<char>((i * 31 + seed) % 251);
    }
    return text;
  };
  const std::string big = pattern(300000, 1), other = pattern(70001, 2);
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) {
    many.push_back(pattern(i * 997, i));
  }

  struct Case {
    std::string name;
    std::initializer_list<std::string_view> parts;
  };

  const Case cases[] = {
      {"one", {big}},
      {"three", {"head:", big, "\n"}},
      {"with empties", {"", other, "", big, ""}},
      {"more parts than one call takes",
       {many[0],  many[1],  many[2],  many[3],  many[4],  many[5],  many[6],
        many[7],  many[8],  many[9],  many[10], many[11], many[12], many[13],
        many[14], many[15], many[16], many[17], many[18], many[19]}},
      {"nothing", {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    ASSERT_GT(fcntl(write_end.get(), F_SETPIPE_SZ, 4096), 0);
    PipeReader reader(read_end.get());
    Expected<void> written = [&] {
      Ticker ticker;
      return WriteAll(write_end.get(), c.parts, "pipe");
    }();
    write_end = UniqueFd();
    std::string want;
    for (std::string_view p : c.parts) {
      want += p;
    }
    EXPECT_EQ(outcome(written), "ok");
    EXPECT_EQ(reader.Join(), want);
  }
  EXPECT_GT(ticks, 0) << "no write was interrupted";
}

TEST(WriteAll, FailsWithTheReasonAndThePathNamed) {
  signal(SIGPIPE, SIG_IGN);  // as the program does: a closed pipe is an error
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  UniqueFd closed_pipe(fds[1]);
  UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));

  struct Case {
    int fd;
    std::string want;
  };

  const Case cases[] = {
      {closed_pipe.get(), "write out: broken pipe"},
      {full.get(), "write out: no space left on device"},
      {-1, "write out: bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(outcome(WriteAll(c.fd, {"lost"}, "out")), c.want);
  }
}

// A fresh directory, removed with what the test left in it.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_mask_ = umask(022);
  }

  void TearDown() override { umask(old_mask_); }

  std::string Path(const std::string& name) const {
    return (dir_ / name).string();
  }

  std::vector<std::string> List() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  mode_t old_mask_ = 0;
};

using MakeDirsTest = TempDirTest;

TEST_F(MakeDirsTest, MakesMissingParentsAndAcceptsWhatExists) {
  std::ofstream(Path("file")) << "x";

  struct Case {
    std::string dir, want;
  };

  const Case cases[] = {
      {Path("a/b/c"), "ok"},
      {Path("a/b"), "ok"},
      {Path("a/b/c/"), "ok"},
      {Path("file"), "mkdir " + Path("file") + ": not a directory"},
      {Path("file/x/y"), "mkdir " + Path("file") + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(outcome(MakeDirs(c.dir)), c.want);
  }
  struct stat st;
  ASSERT_EQ(stat(Path("a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Read("file"), "x");
}

TEST_F(MakeDirsTest, NamesTheDirectoryThatCouldNotBeMade) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "root may write anywhere";
  }
  ASSERT_EQ(mkdir(Path("ro").c_str(), 0555), 0);
  EXPECT_EQ(outcome(MakeDirs(Path("ro/x/y"))),
            "mkdir " + Path("ro/x") + ": permission denied");
}

using ReplaceFileTest = TempDirTest;

// A new file is made whole; an existing one gets a new inode (it was
// renamed into place) and keeps its permission bits.
TEST_F(ReplaceFileTest, ReplacesTheContentWholeAndKeepsTheMode) {
  EXPECT_EQ(outcome(ReplaceFile(Path("f.txt"), "first")), "ok");
  EXPECT_EQ(Read("f.txt"), "first");
  ASSERT_EQ(chmod(Path("f.txt").c_str(), 0600), 0);
  struct stat before, after;
  ASSERT_EQ(stat(Path("f.txt").c_str(), &before), 0);

  EXPECT_EQ(outcome(ReplaceFile(Path("f.txt"), "second")), "ok");
  ASSERT_EQ(stat(Path("f.txt").c_str(), &after), 0);
  EXPECT_EQ(Read("f.txt"), "second");
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(List(), std::vector<std::string>{"f.txt"});
}

// Lowers the file size limit for one test, so that a write runs out of room.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit{bytes, old_.rlim_max};
    ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
  }

  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
  sighandler_t old_handler_;
};

TEST_F(ReplaceFileTest, FailureLeavesTheOldContentAndNoTemporaryFile) {
  ASSERT_EQ(outcome(ReplaceFile(Path("f.txt"), "original")), "ok");
  Expected<void> replaced = [&] {
    FileSizeLimit limit(16);
    EXPECT_TRUE(limit.ok());
    return ReplaceFile(Path("f.txt"), std::string(100, 'x'));
  }();
  EXPECT_EQ(outcome(replaced), "write " + Path("f.txt") + ": file too large");
  EXPECT_EQ(Read("f.txt"), "original");
  EXPECT_EQ(List(), std::vector<std::string>{"f.txt"});
}

}  // namespace
}  // namespace fq::base
