// ## A run killed at each step of its publish, on a conference with and without a backup:
// ## whatever the kill leaves, the next run puts it right from the files alone and completes
// ## (never a conference that every later run refuses), and --check and --preview, asked
// ## before it, say what it does. The kills are placed by a recorder that follows the run from
// ## one system call to the next. Beside them, the states a kill or a hand can leave that the
// ## run refuses: --check and --preview say that too.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The seam's operations are declared before the fixture's names: one of them shares a name.
#include "support/faulty_files.h"

#include "e2e/conference_test.h"
#include "host/native.h"
#include "support/board_process.h"
#include "support/fake_terminal.h"
#include "support/in_process.h"
#include "support/manual_clock.h"
#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/screens.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr unsigned kTimeLimit = 20;  // well under the 30 s a wedged run waits

struct KillStep {
  const char* step;
  long call;
  int occurrence;
  bool after;
  bool laterRunOnly;  // a first run has no previous backup to delete
};

// The steps of the publish on a file system with links and an exchange, as the run makes them.
const KillStep kSteps[] = {
    {"before the previous backup is set aside", SYS_renameat2, 1, false, false},
    {"the previous backup set aside", SYS_renameat2, 1, true, false},
    {"the old records linked to the backup name", SYS_linkat, 1, true, false},
    {"the exchange", SYS_renameat2, 2, true, false},
    {"the directory flushed", SYS_fsync, 2, true, false},
    {"the work name deleted", SYS_unlinkat, 1, true, false},
    {"the set-aside backup deleted", SYS_unlinkat, 2, true, true},
};

class KilledRunTest : public ConferenceTest {
 protected:
  void SetUp() override {
    fs::path a = File("probe.a");
    fs::path b = File("probe.b");
    WriteFile(a, "a");
    WriteFile(b, "b");
    bool oneStep = ::link(a.c_str(), File("probe.c").c_str()) == 0 &&
                   ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
    for (const char* name : {"probe.a", "probe.b", "probe.c"}) {
      fs::remove(File(name));
    }
    if (!oneStep) {
      GTEST_SKIP() << "the file system has no links or no exchange";
    }
    records_ = MakeRecords({1, 2, 3, 4});
    changed_ = records_;
    for (std::size_t i = 0; i < 4; ++i) {
      SetField16(records_, i, kPrivate, 0);
      SetField16(changed_, i, kPrivate, 1);
    }
  }

  BinaryRun Run(KillAt killAt = {}) {
    return RunZapmarkBinary(
        Switches("P", 1),
        {.workingDirectory = dir_.path(), .timeLimitSeconds = kTimeLimit, .killAt = killAt});
  }
  BinaryRun List(const std::vector<std::string>& arguments) {
    return RunBinary(ZapmarkListBinaryPath(), arguments,
                     {.workingDirectory = dir_.path(), .timeLimitSeconds = kTimeLimit});
  }

  // The check, the preview and the run on the files as they stand: the three agree.
  struct Three {
    BinaryRun check;
    BinaryRun preview;
    BinaryRun run;
  };
  Three CheckPreviewAndRun() {
    Three three;
    three.check = List({"--check", "bbs", "12"});
    three.preview = List({"--preview", "/D:bbs /C:12 /M:0 /F:P /S:1"});
    three.run = Run();
    EXPECT_EQ(three.preview.status, three.run.status)
        << three.preview.standardOutput << three.run.console << three.run.standardOutput;
    bool succeeds = three.run.status == 0 || three.run.status == 6;
    EXPECT_EQ(three.check.status == 0, succeeds) << three.check.standardOutput;
    EXPECT_EQ(three.check.standardOutput.ends_with("conference 12: a run would succeed\n"),
              succeeds)
        << three.check.standardOutput;
    return three;
  }

  // The conference's files, but the runs' lock file, which a run may leave or not.
  Names Left() const {
    Names names = Files();
    std::erase(names, "M0012.LCK");
    return names;
  }

  std::string records_;
  std::string changed_;
};

TEST_F(KilledRunTest, AKillAtEachStepIsPutRightByTheNextRun) {
  for (bool laterRun : {false, true}) {
    for (const KillStep& step : kSteps) {
      if (step.laterRunOnly && !laterRun) {
        continue;
      }
      SCOPED_TRACE(
          std::string(laterRun ? "a later run, killed after " : "a first run, killed after ") +
          step.step);
      for (const std::string& name : Files()) {
        fs::remove(File(name));
      }
      Put("M0012.PTR", records_);
      const std::string previous = MakeRecords({7});
      if (laterRun) {
        Put("M0012.BKT", previous);
      }
      BinaryRun killed =
          Run({.call = step.call, .occurrence = step.occurrence, .after = step.after});
      ASSERT_TRUE(killed.killed) << "the step was never reached: " << killed.status
                                 << killed.console << killed.standardOutput;
      ASSERT_EQ(killed.status, -1);

      Three three = CheckPreviewAndRun();
      ASSERT_TRUE(three.run.status == 0 || three.run.status == 6)
          << three.run.status << three.run.console << three.run.standardOutput;
      EXPECT_EQ(three.run.standardOutput, "");
      EXPECT_EQ(Read("M0012.PTR"), changed_);
      EXPECT_EQ(Left(), (Names{"M0012.BKT", "M0012.PTR"}));
      std::string backup = Read("M0012.BKT");
      EXPECT_TRUE(backup == records_ || backup == changed_) << "a backup of neither";
      // The run after it finds nothing to put right.
      Three again = CheckPreviewAndRun();
      EXPECT_EQ(again.run.status, 0);
      EXPECT_EQ(Read("M0012.PTR"), changed_);
    }
  }
}

// States that a kill, or a hand, leaves beside the pointer file, and what the next run does
// with each; --check and --preview say the same.
TEST_F(KilledRunTest, WhatIsLeftIsPutRightOrNamedAlike) {
  struct Case {
    const char* left;
    std::function<void()> make;
    int status;
    std::string stop;   // the run's standard output
    std::string named;  // what --check names
  };
  auto hardLink = [this](const char* name) {
    return [this, name] { fs::create_hard_link(File("M0012.PTR"), File(name)); };
  };
  const std::string backup = MakeRecords({7});
  const Case cases[] = {
      {"the pointer file's second name as the backup, no other", hardLink("M0012.BKT"), 6, "",
       "M0012.BKT is a second name of M0012.PTR"},
      {"the pointer file's second name set aside, no backup", hardLink("M0012.OBK"), 6, "",
       "M0012.OBK is a second name of M0012.PTR"},
      {"the pointer file's second name set aside beside a backup",
       [&] {
         Put("M0012.BKT", backup);
         fs::create_hard_link(File("M0012.PTR"), File("M0012.OBK"));
       },
       0, "", "M0012.OBK is a second name of M0012.PTR"},
      {"a set-aside backup, no backup", [&] { Put("M0012.OBK", backup); }, 0, "",
       "M0012.OBK is the previous backup"},
      {"a read-only set-aside backup beside a backup",
       [&] {
         Put("M0012.BKT", backup);
         Put("M0012.OBK", backup);
         ::chmod(File("M0012.OBK").c_str(), 0444);
       },
       5, Stop("005", "0004:00B5"), "M0012.OBK is read-only beside M0012.BKT"},
      {"a read-only set-aside backup, no backup",
       [&] {
         Put("M0012.OBK", backup);
         ::chmod(File("M0012.OBK").c_str(), 0444);
       },
       5, Stop("005", "0004:00B5"), "M0012.OBK is read-only"},
      {"a work name that is a symbolic link",
       [&] {
         Put("M0012.BKT", backup);
         WriteFile(dir_ / "elsewhere", "theirs");
         fs::create_symlink(dir_ / "elsewhere", File("M0012.TGL"));
       },
       5, Stop("005", "0003:0129"), "M0012.TGL is a symbolic link"},
      {"a work name that is the pointer file's second name",
       [&] {
         Put("M0012.BKT", backup);
         fs::create_hard_link(File("M0012.PTR"), File("M0012.TGL"));
       },
       0, "",
       "M0012.TGL is a second name of M0012.PTR, left by a killed run: the next run removes "
       "that name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    for (const std::string& name : Files()) {
      ::chmod(File(name).c_str(), 0644);
      fs::remove(File(name));
    }
    fs::remove(dir_ / "elsewhere");
    Put("M0012.PTR", records_);
    c.make();
    Three three = CheckPreviewAndRun();
    EXPECT_EQ(three.run.status, c.status) << three.run.console << three.run.standardOutput;
    EXPECT_EQ(three.run.standardOutput, c.stop);
    EXPECT_NE(three.check.standardOutput.find(c.named), std::string::npos)
        << three.check.standardOutput;
    if (c.status == 5) {
      EXPECT_EQ(Read("M0012.PTR"), records_);
      if (fs::exists(dir_ / "elsewhere")) {
        EXPECT_EQ(ReadFile(dir_ / "elsewhere"), "theirs");
      }
    } else {
      EXPECT_EQ(Read("M0012.PTR"), changed_);
      EXPECT_EQ(Left(), (Names{"M0012.BKT", "M0012.PTR"}));
    }
  }
}

// ## A run killed just after its exchange, and a write into the old file after it, as a
// ## board's open that waited on the run's lease makes once the kill lets the lease go: the
// ## next run finds the write where it belongs, in the pointer file, with its own change.
TEST_F(KilledRunTest, AWriteIntoTheOldFileAfterAKilledPublishStaysInThePointerFile) {
  for (bool laterRun : {false, true}) {
    SCOPED_TRACE(laterRun ? "a later run" : "a first run");
    for (const std::string& name : Files()) {
      fs::remove(File(name));
    }
    Put("M0012.PTR", records_);
    if (laterRun) {
      Put("M0012.BKT", MakeRecords({7}));
    }
    BinaryRun killed = Run({.call = SYS_renameat2, .occurrence = 2, .after = true});
    ASSERT_TRUE(killed.killed);
    // The board's write, through the descriptor its open got: the old file's.
    std::string written = records_;
    written.replace(2 * kRecord, kRecord, MakeRecord(99, 5));
    SetField16(written, 2, kPrivate, 0);
    int fd = ::open(File("M0012.TGL").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, written.data() + 2 * kRecord, kRecord, 2 * kRecord),
              static_cast<ssize_t>(kRecord));
    ASSERT_EQ(::close(fd), 0);

    Three three = CheckPreviewAndRun();
    ASSERT_TRUE(three.run.status == 0 || three.run.status == 6)
        << three.run.console << three.run.standardOutput;
    std::string expected = written;
    for (std::size_t i = 0; i < 4; ++i) {
      SetField16(expected, i, kPrivate, 1);
    }
    EXPECT_EQ(Read("M0012.PTR"), expected) << "the board's write is not in the pointer file";
    EXPECT_EQ(Read("M0012.BKT"), written);
    EXPECT_EQ(Left(), (Names{"M0012.BKT", "M0012.PTR"}));
  }
}

// ## The old records under the work name as well as the backup name, as a kill just after
// ## the exchange leaves them, but not written since: a second name made by hand (or left by a
// ## work name's removal that failed), with times that two runs within one clock tick leave
// ## equal, or that were set by hand. The next run keeps the pointer file, with the last run's
// ## change: only a write into the old records after the new ones' last write, and nothing
// ## changed on them since that write, gives them the pointer name back.
TEST_F(KilledRunTest, OldRecordsNotWrittenSinceNeverTakeThePointerNameBack) {
  for (bool equalTimes : {true, false}) {
    SCOPED_TRACE(equalTimes ? "the pointer file and the backup of equal times"
                            : "the backup's time set later by hand");
    for (const std::string& name : Files()) {
      fs::remove(File(name));
    }
    Put("M0012.PTR", records_);
    ASSERT_EQ(Run().status, 6);
    BinaryRun second = RunZapmarkBinary(
        Switches("D", 1, 3), {.workingDirectory = dir_.path(), .timeLimitSeconds = kTimeLimit});
    ASSERT_EQ(second.status, 0) << second.console;
    const std::string published = Read("M0012.PTR");
    ASSERT_NE(published, changed_);
    ASSERT_EQ(::link(File("M0012.BKT").c_str(), File("M0012.TGL").c_str()), 0);
    struct stat pointer {};
    ASSERT_EQ(::stat(File("M0012.PTR").c_str(), &pointer), 0);
    timespec times[2] = {{0, UTIME_OMIT}, pointer.st_mtim};
    if (!equalTimes) {
      times[1].tv_sec += 5;
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, File("M0012.BKT").c_str(), times, 0), 0);

    Three three = CheckPreviewAndRun();
    EXPECT_EQ(three.run.status, 0) << three.run.console << three.run.standardOutput;
    EXPECT_EQ(Read("M0012.PTR"), published) << "the last run's change was undone";
    EXPECT_EQ(Read("M0012.BKT"), published);
    EXPECT_EQ(Left(), (Names{"M0012.BKT", "M0012.PTR"}));
  }
}

// ## Where the file system has links but no exchange, the publish is a link and a rename, and
// ## a board's write into the old records just after it makes the run give the pointer name
// ## back: the new records linked to the work name, then the old records renamed over the
// ## pointer name. No volume here lacks only the exchange, so the run goes in a process of its
// ## own through a seam that plays the exchange away, and is killed between the two: the work
// ## name is left as a second name of the pointer file, and the next run removes it.
TEST_F(KilledRunTest, AKillWhileTheNameIsGivenBackByALinkAndARenameIsPutRight) {
  Put("M0012.PTR", records_);
  Put("M0012.BKT", MakeRecords({7}));
  const fs::path mwork = board_.mwork;
  const std::string directory = board_.directory.string();
  const std::string old = records_;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(kTimeLimit);
    host::NativeFileSystem real;
    FaultyFiles files(real);
    files.exchangeUnsupported = true;
    ManualClock clock;
    FakeTerminal terminal;
    int links = 0;
    bool written = false;
    files.onCall = [&](FileOperation operation) {
      links += operation == FileOperation::kLink ? 1 : 0;
      if (operation == FileOperation::kSyncDirectory && links == 1 && !written) {
        // The old records, under whichever name holds them byte for byte.
        for (const std::string& name : ListDirectory(mwork)) {
          if (ReadFile(mwork / name) == old) {
            written = true;
            BoardProcess board([&, name] {
              int fd = ::open((mwork / name).c_str(), O_WRONLY | O_CLOEXEC);
              bool done = fd >= 0 && ::pwrite(fd, "!", 1, kRecord + 3) == 1;
              return ::close(fd) == 0 && done;
            });
            static_cast<void>(board.Finish());
            break;
          }
        }
      }
      if (operation == FileOperation::kRename && links == 2) {
        ::kill(::getpid(), SIGKILL);  // the new records linked to the work name, not yet replaced
      }
    };
    static_cast<void>(
        RunInProcess({"/D:" + directory, "/C:12", "/M:0", "/F:P", "/S:1"}, files, clock, terminal));
    ::_exit(written ? 3 : 4);  // the give-back was never reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the give-back was never reached: " << status;
  struct stat pointer {};
  struct stat work {};
  ASSERT_EQ(::stat(File("M0012.PTR").c_str(), &pointer), 0);
  ASSERT_EQ(::lstat(File("M0012.TGL").c_str(), &work), 0);
  ASSERT_EQ(work.st_ino, pointer.st_ino) << "the work name is no second name of the pointer file";
  ASSERT_EQ(Read("M0012.PTR"), changed_);
  ASSERT_EQ(Read("M0012.BKT").substr(kRecord + 3, 1), "!") << "the board's write is not there";

  Three three = CheckPreviewAndRun();
  EXPECT_EQ(three.run.status, 0) << three.run.console << three.run.standardOutput;
  EXPECT_EQ(three.run.standardOutput, "");
  EXPECT_NE(three.check.standardOutput.find(
                "M0012.TGL is a second name of M0012.PTR, left by a killed run: the next run "
                "removes that name"),
            std::string::npos)
      << three.check.standardOutput;
  EXPECT_EQ(Left(), (Names{"M0012.BKT", "M0012.PTR"}));
  EXPECT_EQ(Read("M0012.PTR"), changed_);
}

}  // namespace
