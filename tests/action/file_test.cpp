// "file.write" and "file.append": parents, modes, byte-exact content, and a
// replacement that never leaves a file half written or widens permissions.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "action/actions.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace fq::action {
namespace {

using test::TempDir;
using testing::asUnprivileged;
using testing::inChild;
using testing::isRoot;
using testing::kNobody;
using testing::listDir;
using testing::modeOf;
using testing::outcome;
using testing::readFile;
using testing::writeFile;

// Follows symlinks, as stat does, and gives 0 when stat fails. The tests compare it across a
// write: an unchanged number means the file was written in place, while a new file renamed over
// the old name has another one.
ino_t inodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class FileActionTest : public ::testing::Test {
 protected:
  // The umask decides which permission bits new files and folders get, so the expected 0755 and
  // 0644 hold only under a known mask. With 077, for example, group and others would get nothing.
  void SetUp() override { old_mask_ = umask(022); }

  // The umask belongs to the whole process, so it is put back for the other tests in the same
  // program.
  void TearDown() override { umask(old_mask_); }

  Expected<StringMap> write(const std::string& path,
                            const std::string& content) const {
    return FileWrite().Execute({{"path", path}, {"content", content}});
  }

  Expected<StringMap> append(const std::string& path,
                             const std::string& content) const {
    return FileAppend().Execute({{"path", path}, {"content", content}});
  }

  TempDir dir_;
  mode_t old_mask_ = 0;
};

// Both a and a/b are missing at the start, so each level has to be made on the way. The listing at
// the end also shows that no temporary file stays behind next to c.txt.
TEST_F(FileActionTest, WriteCreatesParentsAndTheFile) {
  std::string path = dir_.Path("a/b/c.txt");
  Expected<StringMap> out = write(path, "hello");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, (StringMap{{"path", path}}));
  EXPECT_EQ(readFile(path), "hello");
  EXPECT_EQ(modeOf(dir_.Path("a")), 0755u);
  EXPECT_EQ(modeOf(dir_.Path("a/b")), 0755u);
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(listDir(dir_.Path("a/b")), std::vector<std::string>{"c.txt"});
}

// The old content has 32 bytes and the new one 3, so a write that did not cut the file would leave
// a tail. Mode 0600 differs from the 0644 a new file gets here, so finding it again proves that it
// was carried over.
TEST_F(FileActionTest, WriteReplacesTheContentAndKeepsTheMode) {
  std::string path = dir_.Path("secret.txt");
  writeFile(path, "an older and much longer content", 0600);
  ASSERT_EQ(outcome(write(path, "new")), "ok");
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"secret.txt"});
}

TEST_F(FileActionTest, WritesAndAppendsContentByteForByte) {
  // The explicit length 8 keeps the zero byte and what follows it; built from the literal alone,
  // that string would end after "nul".
  const std::string contents[] = {"no newline at the end", "crlf\r\nline\r\n",
                                  std::string("nul\0byte", 8), "caf\xc3\xa9",
                                  "\xff\xfe not utf-8"};
  // w.bin is replaced in each round and checked at once, while a.bin keeps growing and is compared
  // after the loop with all contents joined.
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    ASSERT_EQ(outcome(write(dir_.Path("w.bin"), content)), "ok");
    EXPECT_EQ(readFile(dir_.Path("w.bin")), content);
    ASSERT_EQ(outcome(append(dir_.Path("a.bin"), content)), "ok");
  }
  std::string all;
  for (const std::string& content : contents) {
    all += content;
  }
  EXPECT_EQ(readFile(dir_.Path("a.bin")), all);
}

TEST_F(FileActionTest, RefusesMissingParametersAndTouchesNothing) {
  struct Case {
    bool append;
    StringMap params;
    std::string want;
  };

  // The folder sub does not exist, so an action that made the parents before checking its
  // parameters would be caught by the empty listing at the end.
  const std::string path = dir_.Path("sub/x.txt");
  // An empty content counts as missing, just like an absent one. When both parameters are absent,
  // the path is the one reported.
  const Case cases[] = {
      {false, {}, "file.write: missing required param 'path'"},
      {false, {{"content", "x"}}, "file.write: missing required param 'path'"},
      {false, {{"path", path}}, "file.write: missing required param 'content'"},
      {false,
       {{"path", path}, {"content", ""}},
       "file.write: missing required param 'content'"},
      {true, {{"content", "x"}}, "file.append: missing required param 'path'"},
      {true,
       {{"path", path}, {"content", ""}},
       "file.append: missing required param 'content'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Expected<StringMap> out = c.append ? FileAppend().Execute(c.params)
                                       : FileWrite().Execute(c.params);
    EXPECT_EQ(outcome(out), c.want);
  }
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_F(FileActionTest, ReportsFileSystemErrorsWithTheFailedOperation) {
  ASSERT_EQ(mkdir(dir_.Path("adir").c_str(), 0755), 0);
  writeFile(dir_.Path("plain"), "x");

  struct Case {
    bool append;
    std::string path, want;
  };

  // The message names the path on which the operation failed, not always the one asked for: for
  // plain/deeper/x.txt it is plain, the first part of the path that is not a directory.
  const Case cases[] = {
      {false, dir_.Path("adir"),
       "file.write: open " + dir_.Path("adir") + ": is a directory"},
      {true, dir_.Path("adir"),
       "file.append: open " + dir_.Path("adir") + ": is a directory"},
      {false, dir_.Path("plain/x.txt"),
       "file.write: mkdir " + dir_.Path("plain") + ": not a directory"},
      {true, dir_.Path("plain/deeper/x.txt"),
       "file.append: mkdir " + dir_.Path("plain") + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(
        outcome(c.append ? append(c.path, "data") : write(c.path, "data")),
        c.want);
  }
  // The failed calls must leave both the file that blocked the path and the directory as they
  // were.
  EXPECT_EQ(readFile(dir_.Path("plain")), "x");
  EXPECT_TRUE(listDir(dir_.Path("adir")).empty());
}

// link2 leads to link1, which leads to real/target.txt. Renaming a new file onto the given path
// would replace link2 itself and leave the target old, so the chain has to be followed to its end
// first. Both links must still be links afterwards.
TEST_F(FileActionTest, WriteThroughSymlinkReplacesTheTarget) {
  ASSERT_EQ(mkdir(dir_.Path("real").c_str(), 0755), 0);
  writeFile(dir_.Path("real/target.txt"), "old", 0600);
  ASSERT_EQ(symlink("real/target.txt", dir_.Path("link1").c_str()), 0);
  ASSERT_EQ(symlink("link1", dir_.Path("link2").c_str()), 0);

  ASSERT_EQ(outcome(write(dir_.Path("link2"), "through two links")), "ok");
  EXPECT_EQ(readFile(dir_.Path("real/target.txt")), "through two links");
  EXPECT_EQ(modeOf(dir_.Path("real/target.txt")), 0600u);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.Path("link2")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.Path("link1")));
  // Looks in the target's folder, where a leftover temporary file would show.
  EXPECT_EQ(listDir(dir_.Path("real")), std::vector<std::string>{"target.txt"});
}

// The link exists but its target does not, so a check that follows links finds nothing. The file
// must appear under the target's name, with the mode of a new file, and the link must stay.
TEST_F(FileActionTest, WriteThroughDanglingSymlinkCreatesTheTarget) {
  ASSERT_EQ(symlink("made.txt", dir_.Path("link").c_str()), 0);
  ASSERT_EQ(outcome(write(dir_.Path("link"), "created")), "ok");
  EXPECT_EQ(readFile(dir_.Path("made.txt")), "created");
  EXPECT_EQ(modeOf(dir_.Path("made.txt")), 0644u);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.Path("link")));
}

// A rename would give "one" a new inode and leave "two" with the old content. Equal inodes
// afterwards show that the names are still linked.
TEST_F(FileActionTest, WriteToHardLinkedFileChangesEveryName) {
  writeFile(dir_.Path("one"), "old");
  ASSERT_EQ(link(dir_.Path("one").c_str(), dir_.Path("two").c_str()), 0);
  ASSERT_EQ(outcome(write(dir_.Path("one"), "shared")), "ok");
  EXPECT_EQ(readFile(dir_.Path("two")), "shared");
  EXPECT_EQ(inodeOf(dir_.Path("one")), inodeOf(dir_.Path("two")));
}

// A replacement file made by root would belong to root, so the owner and group must be carried
// over along with the mode.
TEST_F(FileActionTest, WriteKeepsTheOwnerOfAnotherUsersFile) {
  if (!isRoot()) {
    GTEST_SKIP() << "only root can hand a file to another user";
  }
  std::string path = dir_.Path("theirs.txt");
  writeFile(path, "old", 0640);
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(outcome(write(path, "new")), "ok");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  // The mask 07777 drops the file type bits and keeps the permissions with setuid, setgid and
  // sticky, so an extra special bit would fail the test too.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(path), "new");
}

// Renaming a new file into place needs write permission on the folder, which 0555 denies, although
// the file itself may be written. The unchanged inode shows that the write went into the existing
// file.
TEST_F(FileActionTest, WriteInReadOnlyFolderWritesTheWritableFileInPlace) {
  std::string ro = dir_.Path("ro");
  std::string path = ro + "/f.txt";
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  writeFile(path, "the old content");
  ino_t before = inodeOf(path);
  // Permission bits do not hold root back, so the read-only folder has an effect only for an
  // unprivileged user. The chmod comes before the write in the same callback.
  std::string result = asUnprivileged(dir_.path(), [&] {
    chmod(ro.c_str(), 0555);
    return outcome(write(path, "new"));
  });
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(inodeOf(path), before);
  EXPECT_EQ(listDir(ro), std::vector<std::string>{"f.txt"});
}

// With no file to write in place, nothing is left to fall back on. The error names the path the
// caller gave, not a temporary one.
TEST_F(FileActionTest, WriteOfNewFileInReadOnlyFolderFails) {
  std::string ro = dir_.Path("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  std::string result = asUnprivileged(dir_.path(), [&] {
    chmod(ro.c_str(), 0555);
    return outcome(write(ro + "/new.txt", "x"));
  });
  EXPECT_EQ(result, "file.write: open " + ro + "/new.txt: permission denied");
  EXPECT_TRUE(listDir(ro).empty());
}

// A rename asks for permission on the folder, not on the file, so by itself it could replace a
// file of mode 0444. The file's own mode has to be respected as well.
TEST_F(FileActionTest, WriteToReadOnlyFileFailsAndKeepsIt) {
  std::string path = dir_.Path("locked.txt");
  writeFile(path, "keep me", 0444);
  std::string result =
      asUnprivileged(dir_.path(), [&] { return outcome(write(path, "new")); });
  EXPECT_EQ(result, "file.write: open " + path + ": permission denied");
  EXPECT_EQ(readFile(path), "keep me");
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"locked.txt"});
}

// A write that runs out of room (here: the file size limit) fails and leaves
// the old content and no temporary file behind.
TEST_F(FileActionTest, FailedWriteKeepsTheOldContent) {
  std::string path = dir_.Path("precious.txt");
  writeFile(path, "original");
  std::string result = inChild(
      [] {
        // By default SIGXFSZ ends the process; ignored, it lets the write past the limit fail with
        // an error that the action can report.
        signal(SIGXFSZ, SIG_IGN);
        // The 8 bytes of "original" fit in the 16 allowed, the 100 new ones do not. The limit
        // holds for a whole process and an ordinary user cannot raise the hard limit again, hence
        // the child.
        rlimit limit{16, 16};
        return setrlimit(RLIMIT_FSIZE, &limit) == 0 ? "" : "setrlimit";
      },
      [&] { return outcome(write(path, std::string(100, 'x'))); });
  EXPECT_EQ(result, "file.write: write " + path + ": file too large");
  EXPECT_EQ(readFile(path), "original");
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"precious.txt"});
}

// Replacing a device by rename would leave a regular file in its place, which root could really do
// to /dev/null; the check for a character device guards against that. /dev/full fails every write
// for lack of space, so the error path can be tested without filling a disk.
TEST_F(FileActionTest, WritesDevicesInPlace) {
  EXPECT_EQ(outcome(write("/dev/null", "discarded")), "ok");
  EXPECT_EQ(outcome(write("/dev/full", "no room")),
            "file.write: write /dev/full: no space left on device");
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// The first call creates the folder and the file, the second finds them there and adds its bytes
// directly behind the first ones.
TEST_F(FileActionTest, AppendCreatesThenAddsBehindWithoutSeparator) {
  std::string path = dir_.Path("logs/run.log");
  Expected<StringMap> out = append(path, "first");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, (StringMap{{"path", path}}));
  ASSERT_EQ(outcome(append(path, "second")), "ok");
  EXPECT_EQ(readFile(path), "firstsecond");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(modeOf(dir_.Path("logs")), 0755u);
}

// The same inode shows that the bytes were added to the existing file rather than to a copy put in
// its place.
TEST_F(FileActionTest, AppendKeepsAnExistingFileAndItsMode) {
  std::string path = dir_.Path("notes.txt");
  writeFile(path, "line 1\n", 0600);
  ino_t before = inodeOf(path);
  ASSERT_EQ(outcome(append(path, "line 2\n")), "ok");
  EXPECT_EQ(readFile(path), "line 1\nline 2\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(inodeOf(path), before);
}

}  // namespace
}  // namespace fq::action
