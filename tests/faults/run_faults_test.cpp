// `farrowquill run` against faults from outside: a step that writes 50 MB, a
// folder it may not write, a full file system and a shell killed by a signal.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e.h"

namespace fq::e2e {
namespace {

namespace fs = std::filesystem;

// The names in a directory, hidden ones included.
std::set<std::string> entries(const fs::path& dir) {
  // The iterator throws when the directory does not exist. The set is sorted, so two listings
  // compare equal whatever order the file system returns.
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

nlohmann::json parsed(const std::string& text) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  // is_object() is false for that value, so tests assert on it before they index into the result.
  return nlohmann::json::parse(text, nullptr, false);
}

class RunFaults : public BinaryTest {
 protected:
  // The one run record below the work directory.
  fs::path RunDir() {
    fs::path runs = work_ / ".farrowquill" / "runs";
    std::set<std::string> ids = entries(runs);
    // More than one record makes the answer ambiguous, so a test must call this before a second
    // run in the same work directory, or remove .farrowquill in between.
    EXPECT_EQ(ids.size(), 1u);
    // With no record the runs folder itself is returned, since begin() of an empty set must not be
    // dereferenced.
    return ids.empty() ? runs : runs / *ids.begin();
  }
};

TEST_F(RunFaults, FiftyMegabytesOnStandardOutputAreKeptWhole) {
  // 50 << 20 is 52428800, the byte count given to head in the plan; the two must change together.
  constexpr size_t kSize = 50 << 20;
  Write("plan.yaml", R"(name: big
steps:
  - id: big
    run: yes 0123456789abcdef | head -c 52428800
)");
  Ran r = Run({"run", "plan.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(MaskRunID(r.out),
            "Plan \"big\" completed successfully.\nRun ID: <run id>\n");
  std::string expected;
  // The loop appends whole lines of 17 bytes and may pass kSize by up to 16, hence the spare room.
  expected.reserve(kSize + 17);
  while (expected.size() < kSize) {
    expected += "0123456789abcdef\n";
  }
  // 3084047 whole lines make 52428799 bytes, one short of kSize, so the last line is cut down to
  // its first character, "0", just as head cuts it.
  expected.resize(kSize);
  fs::path record = RunDir();
  std::string step_file = Read(record / "steps" / "big.stdout");
  EXPECT_EQ(step_file.size(), kSize);
  // Compared as a bool, so that a mismatch prints the short message and not two strings of 50 MB.
  EXPECT_TRUE(step_file == expected) << "steps/big.stdout differs";
  step_file.clear();
  std::string escaped;
  // Each newline becomes the two characters \n in JSON, which adds one byte per 17; the 64 cover
  // the key and the quotes.
  escaped.reserve(kSize + kSize / 17 + 64);
  escaped = "\"stdout_ref\": \"";
  for (char c : expected) {
    if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  // The closing quote is part of the search text: together with the key in front it pins both
  // ends, so output that was cut short or had something appended would not match.
  escaped += "\",";
  EXPECT_NE(Read(record / "result.json").find(escaped), std::string::npos)
      << "result.json lacks the whole standard output";
}

TEST_F(RunFaults, KilledShellFailsItsStepAndSkipsTheRest) {
  const std::string kills[] = {
      "kill -9 $$",
      "kill -TERM $$",
      // Another process kills the shell, which would otherwise sleep on.
      "sh -c 'kill -KILL $PPID'; sleep 5",
  };
  for (const std::string& kill : kills) {
    SCOPED_TRACE(kill);
    Write("plan.yaml", "name: killed\nsteps:\n  - id: die\n    run: " + kill +
                           "\n  - id: after\n    run: touch after\n");
    Ran r = Run({"--json", "run", "plan.yaml"});
    // A failed step does not change the exit status here; the failure is told in the JSON alone.
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json result = parsed(r.out);
    ASSERT_TRUE(result.is_object()) << r.out;
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["steps"][0]["status"], "failed");
    // A shell that dies by a signal has no exit code of its own; -1 is reported for SIGKILL and
    // SIGTERM alike.
    EXPECT_EQ(result["steps"][0]["exit_code"], -1);
    EXPECT_EQ(result["steps"][1]["status"], "skipped");
    EXPECT_EQ(result["errors"][0]["message"],
              "step \"die\" failed with exit code -1");
    // The missing file shows that the second step did not run, beyond being labelled skipped.
    EXPECT_FALSE(fs::exists(work_ / "after"));
  }
}

// Runs the program as user nobody when the tests run as root, for whom no
// permission bit counts.
class UnprivilegedRun : public RunFaults {
 protected:
  void SetUp() override {
    RunFaults::SetUp();
    // Without root the program is started directly, so setpriv is needed only for root. A skip in
    // SetUp also keeps the test body from running.
    if (geteuid() == 0 && std::system("setpriv --help >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "running as root and setpriv is not installed: no way "
                      "to run the program without root's rights";
    }
    // This replaces the mode with 0755, so that user 65534 can enter and read the directory
    // without being able to write to it.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
  }

  Ran RunUnprivileged(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (geteuid() == 0) {
      // Supplementary groups survive a change of user and group ids, so they are cleared too;
      // otherwise root's groups could still grant access.
      argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    argv.push_back(bin_);
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, "");
  }
};

TEST_F(UnprivilegedRun, ReadOnlyFolderFailsBeforeAnyStepAndLeavesNothing) {
  struct Case {
    std::string name;
    std::string read_only;  // below the work directory; "" for itself
    std::string refused;    // the directory mkdir names in the error
  };

  // The refused directory is the first missing one below the read-only folder. In the last case
  // that is the run's own folder, whose name is not known beforehand, so the expected text stops
  // after the slash.
  const Case cases[] = {
      {"work directory", "", ".farrowquill"},
      {"record folder", ".farrowquill", ".farrowquill/runs"},
      {"runs folder", ".farrowquill/runs", ".farrowquill/runs/"},
  };
  Write("plan.yaml", "name: ro\nsteps:\n  - id: a\n    run: touch ran\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(work_ / c.read_only);
    fs::permissions(work_ / c.read_only,
                    fs::perms::owner_write | fs::perms::group_write |
                        fs::perms::others_write,
                    fs::perm_options::remove);
    // Taken after the folders are set up, so that a difference later can come only from the run.
    std::set<std::string> before = entries(work_ / c.read_only);
    Ran r = RunUnprivileged({"run", "plan.yaml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string want =
        "\ncreating artifact dir: mkdir " + (work_ / c.refused).string();
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(": permission denied\n")) << r.err;
    EXPECT_EQ(entries(work_ / c.read_only), before);
    // Unless the tests run as root, remove_all needs the write bit back to delete what is inside
    // the folder.
    fs::permissions(work_ / c.read_only, fs::perms::owner_write,
                    fs::perm_options::add);
    fs::remove_all(work_ / ".farrowquill");
  }
}

TEST_F(UnprivilegedRun, RecordThatCannotBeWrittenLeavesTheOutcomeAlone) {
  // The program may run as another user than the owner of the work directory, and must be able to
  // create .farrowquill in it.
  fs::permissions(work_, fs::perms::all);
  // The first step takes the write bits off its own run record.
  Write("plan.yaml", R"(name: locked
steps:
  - id: lock
    run: chmod -R a-w .farrowquill/runs/*; echo locked
  - id: after
    run: echo after
)");
  Ran r = RunUnprivileged({"--json", "run", "plan.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json result = parsed(r.out);
  ASSERT_TRUE(result.is_object()) << r.out;
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["steps"][1]["stdout_ref"], "after\n");
  fs::path record = RunDir();
  // The steps folder was made before the first step took the write bits away; result.json, due
  // later, is absent.
  EXPECT_EQ(entries(record), std::set<std::string>{"steps"});
  EXPECT_TRUE(entries(record / "steps").empty());
  // One line says so, naming the first file that could not be written.
  EXPECT_EQ(r.err, "warning: run record incomplete: open " +
                       (record / "steps" / "lock.stdout").string() +
                       ": permission denied\n");
}

// The work directory is a 1 MB file system of its own.
class FullDisk : public RunFaults {
 protected:
  void SetUp() override {
    RunFaults::SetUp();
    if (mount("tmpfs", work_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a 1 MB tmpfs (" << std::strerror(errno)
                   << "); a loop device needs the same right";
    }
    // Set only once the mount has succeeded, so that TearDown after a skip does not unmount what
    // was never mounted.
    mounted_ = true;
  }

  void TearDown() override {
    if (mounted_) {
      // Undone before the base class tears down, in reverse order of SetUp. MNT_DETACH takes the
      // mount away at once even if a process still holds a file open there.
      umount2(work_.c_str(), MNT_DETACH);
    }
    RunFaults::TearDown();
  }

  // Writes a file until the file system has no byte left.
  void Fill() {
    int fd = open((work_ / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string block(65536, 'x');
    // A write that only partly fits returns a positive count, so the loop goes on and uses up the
    // remainder; the next write then fails.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    // Saved at once, because close may change errno.
    int err = errno;
    close(fd);
    ASSERT_EQ(err, ENOSPC);
  }

  bool mounted_ = false;
};

TEST_F(FullDisk, FileWritesFailWholeAndKeepTheOldContent) {
  struct Case {
    std::string action;
    std::string file;
    std::string old_content;  // "" for a file that does not exist yet
  };

  const Case cases[] = {
      {"action: file.write\n    with:\n      path: t.txt\n"
       "      content: new content",
       "t.txt", "old content\n"},
      {"action: file.write\n    with:\n      path: new.txt\n"
       "      content: new content",
       "new.txt", ""},
      {"action: json.set\n    with:\n      file: d.json\n      path: a.b\n"
       "      value: 2",
       "d.json", "{\"a\": {\"b\": 1}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    if (!c.old_content.empty()) {
      Write(c.file, c.old_content);
    }
    Write("plan.yaml", "name: full\nsteps:\n  - id: w\n    " + c.action + "\n");
    // The old content and the plan must be on disk by now, as there is no room for them
    // afterwards.
    Fill();
    std::set<std::string> before = entries(work_);
    Ran r = Run({"--json", "run", "plan.yaml"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json result = parsed(r.out);
    ASSERT_TRUE(result.is_object()) << r.out;
    EXPECT_EQ(result["steps"][0]["status"], "failed");
    // Skips the 8 characters of "action: " and stops at the line end: for "action: file.write" the
    // newline is at 18, which leaves the 10 characters of "file.write".
    std::string action = c.action.substr(8, c.action.find('\n') - 8);
    EXPECT_EQ(result["steps"][0]["stderr_ref"],
              action + ": write " + (work_ / c.file).string() +
                  ": no space left on device");
    // The run's own folder is the one new name allowed, so a temporary file left beside the target
    // would fail the comparison.
    before.insert(".farrowquill");
    EXPECT_EQ(entries(work_), before);
    if (c.old_content.empty()) {
      // A failed write must not leave an empty or partial new file either.
      EXPECT_FALSE(fs::exists(work_ / c.file));
    } else {
      EXPECT_EQ(Read(work_ / c.file), c.old_content);
    }
    fs::remove(work_ / "filler");
    fs::remove_all(work_ / ".farrowquill");
  }
}

TEST_F(FullDisk, RunRecordThatDoesNotFitIsLeftOutWhole) {
  Write("plan.yaml", R"(name: filling
steps:
  - id: fill
    run: cat /dev/zero > filler 2>/dev/null; echo filled
  - id: after
    run: echo after
)");
  Ran r = Run({"--json", "run", "plan.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json result = parsed(r.out);
  ASSERT_TRUE(result.is_object()) << r.out;
  EXPECT_EQ(result["success"], true);
  // The step fills the disk itself, and its closing echo makes the shell exit with 0 although cat
  // failed. Its output still reaches the result, which does not depend on the record.
  EXPECT_EQ(result["steps"][0]["stdout_ref"], "filled\n");
  EXPECT_EQ(result["steps"][1]["stdout_ref"], "after\n");
  // Neither step file nor result.json fits: none is left half written.
  fs::path record = RunDir();
  EXPECT_EQ(entries(record), std::set<std::string>{"steps"});
  EXPECT_TRUE(entries(record / "steps").empty());
  EXPECT_EQ(r.err, "warning: run record incomplete: write " +
                       (record / "steps" / "fill.stdout").string() +
                       ": no space left on device\n");

  // The report says the same, after its own lines.
  fs::remove(work_ / "filler");
  // This run fills the disk again and adds a second record, which is why RunDir is called before
  // it.
  Ran report = Run({"run", "plan.yaml"});
  ASSERT_EQ(report.status, 0);
  EXPECT_TRUE(MaskRunID(report.out)
                  .starts_with("Plan \"filling\" completed successfully.\n"));
  // Only the start is compared, since the rest names a path with the new run's ID.
  EXPECT_TRUE(report.err.starts_with("warning: run record incomplete: "))
      << report.err;
}

}  // namespace
}  // namespace fq::e2e
