// The run-record store: directory layout, permissions, step files and
// result.json.
#include "artifact/artifact.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fq::artifact {
namespace {

namespace fs = std::filesystem;

// result.json written through the one writer runs use, in one piece.
Expected<void> WriteResult(const Store& store, std::string_view json) {
  // Follows the order the writer needs: Begin opens the result, Append adds text and Commit puts
  // it in place as result.json. An error from Begin or Commit goes back to the test.
  Expected<ResultFile> file = ResultFile::Begin(store);
  if (!file.ok()) {
    return file.error();
  }
  file->Append(json);
  return file->Commit();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process, so the old value is kept for TearDown to restore.
    old_umask_ = umask(0);  // so that the modes asked for show unmasked
  }

  void TearDown() override { umask(old_umask_); }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static unsigned mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  // Uses EXPECT_TRUE because the ASSERT macros return without a value and so work only in void
  // functions.
  Store newStore() {
    Expected<Store> s = New("run-1", dir_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return std::move(*s);
  }

  // Must stay declared before dir_, whose initializer reads its path; members are initialized in
  // the order of declaration.
  test::TempDir tmp_;
  std::string dir_ = tmp_.path();
  mode_t old_umask_ = 0;
};

TEST_F(StoreTest, NewMakesTheStepsDirectory) {
  Store s = newStore();
  EXPECT_EQ(s.run_id, "run-1");
  EXPECT_EQ(s.base_dir, dir_ + "/.farrowquill/runs/run-1");
  for (const char* sub :
       {"/.farrowquill", "/.farrowquill/runs", "/.farrowquill/runs/run-1",
        "/.farrowquill/runs/run-1/steps"}) {
    SCOPED_TRACE(sub);
    EXPECT_TRUE(fs::is_directory(dir_ + sub));
    EXPECT_EQ(mode(dir_ + sub), 0755u);
  }
  // A second run in the same tree: the shared parents may exist already, and the trailing "/./"
  // doesn't disturb the path.
  EXPECT_TRUE(New("run-2", dir_ + "/./").ok());
  EXPECT_TRUE(fs::is_directory(dir_ + "/.farrowquill/runs/run-2/steps"));
}

TEST_F(StoreTest, NewCleansTheBaseDirectory) {
  struct Case {
    std::string work_dir, base_dir;
  };

  // Cleaning is lexical: "./sub/.." becomes "." although no sub exists, and the result has no
  // leading "./". The last case also needs New to create the missing parents sub and x.
  const Case cases[] = {{"", ".farrowquill/runs/r"},
                        {".", ".farrowquill/runs/r"},
                        {"./sub/..", ".farrowquill/runs/r"},
                        {"sub//x/", "sub/x/.farrowquill/runs/r"}};
  fs::path old = fs::current_path();
  // The cases are relative paths, so the process moves into the temporary directory to keep the
  // run directories inside it.
  fs::current_path(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work_dir);
    Expected<Store> s = New("r", c.work_dir);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->base_dir, c.base_dir);
    EXPECT_TRUE(fs::is_directory(c.base_dir + "/steps"));
    fs::remove_all(c.base_dir);  // a run directory must be new
  }
  fs::current_path(old);
}

TEST_F(StoreTest, NewFailsWhenAFileIsInTheWay) {
  // A regular file takes the name of the first directory New needs. The error must name that path,
  // not the deeper run directory.
  std::ofstream(dir_ + "/.farrowquill") << "x";
  Expected<Store> s = New("r", dir_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "creating artifact dir: mkdir " + dir_ +
                                     "/.farrowquill: not a directory");
}

TEST_F(StoreTest, NewFailsWithoutPermission) {
  // Root passes the permission check, so New would succeed and the test would have nothing to
  // observe.
  if (geteuid() == 0) {
    GTEST_SKIP() << "root may write anywhere";
  }
  fs::create_directory(dir_ + "/ro");
  fs::permissions(dir_ + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
  Expected<Store> s = New("r", dir_ + "/ro");
  // Write permission returns before the first ASSERT, which would leave the test at once and keep
  // the directory read-only for the cleanup.
  fs::permissions(dir_ + "/ro", fs::perms::owner_all);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "creating artifact dir: mkdir " + dir_ +
                                     "/ro/.farrowquill: permission denied");
}

TEST_F(StoreTest, WriteStepOutputWritesNonEmptyTextsOnly) {
  Store s = newStore();
  std::string steps = s.base_dir + "/steps/";
  ASSERT_TRUE(WriteStepOutput(s, "both", "out\n", "err\n").ok());
  ASSERT_TRUE(WriteStepOutput(s, "out-only", "line\n", "").ok());
  // The length 3 is given because the text holds a zero byte; built from the bare literal, the
  // string would end after "a".
  ASSERT_TRUE(WriteStepOutput(s, "err-only", "", std::string("a\0b", 3)).ok());
  ASSERT_TRUE(WriteStepOutput(s, "nothing", "", "").ok());

  EXPECT_EQ(readFile(steps + "both.stdout"), "out\n");
  EXPECT_EQ(readFile(steps + "both.stderr"), "err\n");
  EXPECT_EQ(mode(steps + "both.stdout"), 0644u);
  EXPECT_EQ(readFile(steps + "out-only.stdout"), "line\n");
  EXPECT_FALSE(fs::exists(steps + "out-only.stderr"));
  EXPECT_FALSE(fs::exists(steps + "err-only.stdout"));
  EXPECT_EQ(readFile(steps + "err-only.stderr"), std::string("a\0b", 3));
  EXPECT_FALSE(fs::exists(steps + "nothing.stdout"));
  EXPECT_FALSE(fs::exists(steps + "nothing.stderr"));
}

// Unlike its parents, the run directory itself must not exist yet, so a repeated run id can't mix
// its files with those of an earlier run.
TEST_F(StoreTest, NewRefusesARunDirectoryThatExistsAlready) {
  Store first = newStore();
  Expected<Store> again = New("run-1", dir_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "creating artifact dir: mkdir " + dir_ +
                "/.farrowquill/runs/run-1: file exists");
}

// Entries planted where the store creates its files.
TEST_F(StoreTest, NeverWritesThroughAPlantedEntry) {
  Store s = newStore();
  std::ofstream(dir_ + "/victim") << "keep";
  fs::create_symlink(dir_ + "/victim", s.base_dir + "/steps/a.stdout");
  fs::create_symlink(dir_ + "/victim", s.base_dir + "/steps/b.stderr");
  // Both links point at a file that could be written, so success here would mean the link was
  // followed. The write must fail, leave victim unchanged and leave the link in place.
  EXPECT_FALSE(WriteStepOutput(s, "a", "out", "").ok());
  EXPECT_FALSE(WriteStepOutput(s, "b", "", "err").ok());
  EXPECT_EQ(readFile(dir_ + "/victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(s.base_dir + "/steps/a.stdout"));

  // result.json is replaced by a rename, so a planted link is replaced, not
  // followed.
  fs::create_symlink(dir_ + "/victim", s.base_dir + "/result.json");
  ASSERT_TRUE(WriteResult(s, "{}").ok());
  EXPECT_EQ(readFile(dir_ + "/victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(s.base_dir + "/result.json"));
  EXPECT_EQ(readFile(s.base_dir + "/result.json"), "{}");
}

TEST_F(StoreTest, WritesThroughTheDescriptorsOfItsOwnDirectories) {
  Store s = newStore();
  // The run directory swapped for another one after New: the files still go
  // to the directory New made.
  fs::rename(s.base_dir, dir_ + "/moved");
  // The replacement gets a steps directory too, so that a store which opened its files by path
  // would succeed and leave them here, where the last two checks look.
  fs::create_directories(s.base_dir + "/steps");
  ASSERT_TRUE(WriteStepOutput(s, "a", "out", "").ok());
  ASSERT_TRUE(WriteResult(s, "{}").ok());
  EXPECT_EQ(readFile(dir_ + "/moved/steps/a.stdout"), "out");
  EXPECT_EQ(readFile(dir_ + "/moved/result.json"), "{}");
  EXPECT_FALSE(fs::exists(s.base_dir + "/steps/a.stdout"));
  EXPECT_FALSE(fs::exists(s.base_dir + "/result.json"));
}

// A link is accepted at the .farrowquill level when the link and its target both belong to the
// user; the next test shows that the runs level below accepts none.
TEST_F(StoreTest, NewAcceptsTheUsersOwnSymlinkToTheUsersOwnDirectory) {
  fs::create_directory(dir_ + "/elsewhere");
  fs::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/.farrowquill");
  Store s = newStore();
  ASSERT_TRUE(WriteResult(s, "{}").ok());
  EXPECT_EQ(readFile(dir_ + "/elsewhere/runs/run-1/result.json"), "{}");
}

TEST_F(StoreTest, NewRefusesASymlinkedRunsDirectory) {
  fs::create_directory(dir_ + "/.farrowquill");
  fs::create_directory(dir_ + "/elsewhere");
  fs::create_directory_symlink(dir_ + "/elsewhere",
                               dir_ + "/.farrowquill/runs");
  Expected<Store> s = New("r", dir_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "creating artifact dir: " + dir_ +
                "/.farrowquill/runs: not a directory owned by the current "
                "user or root");
  // The refusal must come before anything is created through the link.
  EXPECT_TRUE(fs::is_empty(dir_ + "/elsewhere"));
}

TEST_F(StoreTest, WriteResultLeavesNoTemporaryFile) {
  Store s = newStore();
  ASSERT_TRUE(WriteResult(s, "{\"a\": 1}").ok());
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(s.base_dir)) {
    names.insert(e.path().filename().string());
  }
  // The whole listing is compared, so a leftover temporary file under any name fails the test.
  EXPECT_EQ(names, (std::set<std::string>{"result.json", "steps"}));
}

TEST_F(StoreTest, WriteStepOutputRefusesIdsThatAreNotFileNames) {
  Store s = newStore();
  // Each id would break the path of a step file: separators, a climb to the parent, a leading
  // slash, and a zero byte, at which a C string would be cut to the harmless name "a".
  const std::string ids[] = {"a/b", "../escape", "/abs",
                             std::string("a\0b", 3)};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(WriteStepOutput(s, id, "out", "err").ok());
  }
  size_t files = 0;
  // Walks the whole temporary directory, not just steps: "../escape" would land one level up, in
  // the run directory. Only regular files count, since New has already made directories.
  for (auto it = fs::recursive_directory_iterator(dir_);
       it != fs::recursive_directory_iterator(); ++it) {
    files += it->is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(files, 0u);
}

TEST_F(StoreTest, WriteStepOutputReportsAFileThatCannotBeWritten) {
  Store s = newStore();
  // A directory holds the name of the stdout file. The message says "file exists", as an exclusive
  // create reports it; a plain open for writing would complain about a directory.
  fs::create_directory(s.base_dir + "/steps/busy.stdout");
  Expected<void> w = WriteStepOutput(s, "busy", "out", "err");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(),
            "open " + s.base_dir + "/steps/busy.stdout: file exists");
  // Standard output is written first, and its failure ends the call before the stderr file is
  // created.
  EXPECT_FALSE(fs::exists(s.base_dir + "/steps/busy.stderr"));
}

TEST_F(StoreTest, WriteResultWritesTheTextAsItIs) {
  Store s = newStore();
  ASSERT_TRUE(WriteResult(s, "{\n  \"run_id\": \"run-1\"\n}").ok());
  EXPECT_EQ(readFile(s.base_dir + "/result.json"),
            "{\n  \"run_id\": \"run-1\"\n}");
  // The mode must be 0644 on the final file, although it arrives by a rename; with the umask at 0
  // these are the very bits the store asked for.
  EXPECT_EQ(mode(s.base_dir + "/result.json"), 0644u);
}

}  // namespace
}  // namespace fq::artifact
