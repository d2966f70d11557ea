// ## One run at a time on a conference, and another program's changes during the pass: the
// ## wait for a conference held by another (let go, held too long, Ctrl-C while waiting) and
// ## a pointer file written, appended to or replaced while the run reads it. Time passes on a
// ## clock of the test's own, so a wait runs its whole course at once.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "host/posix_files.h"
#include "support/fake_terminal.h"
#include "support/faulty_files.h"
#include "support/in_process.h"
#include "support/message_base.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string kWaiting = "Conference 12 is in use; waiting up to 30 seconds.\r\n";
const std::string kSentence = "The P message flag in conference 12 are now set to ON";

class ManualClock final : public host::Clock {
 public:
  std::int64_t Milliseconds() override { return now; }
  void Sleep(std::int64_t milliseconds) override {
    now += milliseconds;
    ++sleeps;
    if (onSleep) {
      onSleep(now);
    }
  }
  std::int64_t now = 1'000'000;
  int sleeps = 0;
  std::function<void(std::int64_t)> onSleep;
};

// Another process's hold on a file: an exclusive flock through a descriptor of its own.
class Holder {
 public:
  explicit Holder(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { LetGo(); }
  void LetGo() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

class ConferenceLockTest : public ::testing::Test {
 protected:
  ConferenceLockTest() {
    WriteFile(File("M0012.PTR"), old_);
    WriteFile(File("M0012.BKT"), previous_);
  }
  fs::path File(const std::string& name) const { return board_.mwork / name; }
  std::string Read(const std::string& name) const { return ReadFile(File(name)); }
  InProcessRun Zap() {
    terminal_.console.clear();
    terminal_.standardOutput.clear();
    InProcessRun run =
        RunInProcess({"/D:" + board_.directory.string(), "/C:12", "/M:0", "/F:P", "/S:1"}, files_,
                     clock_, terminal_);
    files_.CloseAllOpen();
    return run;
  }
  void ExpectNothingChanged() {
    EXPECT_EQ(Read("M0012.PTR"), old_);
    EXPECT_EQ(Read("M0012.BKT"), previous_);
    EXPECT_EQ(ListDirectory(board_.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}));
  }
  static std::string WithP(std::string records) {
    for (std::size_t i = 0; i < records.size() / kRecord; ++i) {
      SetField16(records, i, kPrivate, 1);
    }
    return records;
  }

  TempDir dir_;
  Board board_{dir_.path()};
  std::string old_ = MakeRecords({1, 2, 3});
  std::string previous_ = MakeRecords({7});
  host::PosixFileSystem real_;
  FaultyFiles files_{real_};
  ManualClock clock_;
  FakeTerminal terminal_;
};

// ## Held by another run and let go after two seconds: the run says it waits, then does its
// ## whole job as usual.
TEST_F(ConferenceLockTest, WaitsWhileAnotherRunHoldsTheConferenceThenCompletes) {
  Holder other(File("M0012.PTR"));
  clock_.onSleep = [&](std::int64_t now) {
    if (now >= 1'002'000) {
      other.LetGo();
    }
  };
  InProcessRun run = Zap();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, kBanner + kWaiting + Report(kSentence) + kClosing);
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(clock_.sleeps, 40);
  EXPECT_EQ(Read("M0012.PTR"), WithP(old_));
  EXPECT_EQ(Read("M0012.BKT"), old_);
}

// ## Held for longer than a run waits: status 9 after 30 seconds, and nothing changed.
TEST_F(ConferenceLockTest, AConferenceHeldPastTheLimitEndsWith9) {
  Holder other(File("M0012.PTR"));
  InProcessRun run = Zap();
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.console, kBanner + kWaiting + kBell + "Error: Conference in use - 12\r\n\r\n");
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(clock_.now - 1'000'000, 30'000);
  ExpectNothingChanged();
}

// ## Ctrl-C while the run waits: "^C", status 255, nothing changed.
TEST_F(ConferenceLockTest, ABreakWhileWaitingEndsWith255) {
  Holder other(File("M0012.PTR"));
  clock_.onSleep = [&](std::int64_t now) {
    if (now >= 1'000'500) {
      terminal_.breakAfterWrites = 0;
    }
  };
  InProcessRun run = Zap();
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.console, kBanner + kWaiting + "^C\r\n");
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_FALSE(terminal_.breakTakenOver);
  ExpectNothingChanged();
}

// ## A lock taken on a file that has just lost the pointer file's name (the last run's
// ## rotation) is let go, and the file now under the name is locked instead.
TEST_F(ConferenceLockTest, TheLockFollowsTheNameToTheNewPointerFile) {
  std::string newer = MakeRecords({1, 2, 3, 4});
  WriteFile(File("M0012.NEW"), newer);
  int locks = 0;
  files_.onCall = [&](FileOperation operation) {
    if (operation == FileOperation::kTryLock && ++locks == 1) {
      fs::rename(File("M0012.NEW"), File("M0012.PTR"));
    }
  };
  InProcessRun run = Zap();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, Completed(kSentence));
  EXPECT_EQ(Read("M0012.PTR"), WithP(newer));
  EXPECT_EQ(Read("M0012.BKT"), newer);
}

// A writer of the board's, with the pointer file open for writing from before the run: the
// run can hold nobody off, and sees the change by the file's size and times alone.
class OpenWriter {
 public:
  explicit OpenWriter(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)) {}
  OpenWriter(const OpenWriter&) = delete;
  OpenWriter& operator=(const OpenWriter&) = delete;
  ~OpenWriter() { ::close(fd_); }
  void WriteAt(std::size_t offset, const std::string& bytes) const {
    ASSERT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fd_;
};

// ## Changed once while the run reads it, in place, by appending and by replacing the file:
// ## the run passes again over the file as it now stands, and the change is kept.
TEST_F(ConferenceLockTest, AChangeDuringThePassIsKeptByPassingAgain) {
  struct Case {
    const char* name;
    std::function<std::string(OpenWriter&)> change;  // returns the records
  };
  const Case cases[] = {
      {"a byte written in place",
       [this](OpenWriter& writer) {
         writer.WriteAt(kRecord + 3, "!");
         std::string records = old_;
         records[kRecord + 3] = '!';
         return records;
       }},
      {"a record appended",
       [this](OpenWriter& writer) {
         writer.WriteAt(old_.size(), MakeRecord(4, 99));
         return old_ + MakeRecord(4, 99);
       }},
      {"the file replaced",
       [this](OpenWriter&) {
         std::string records = MakeRecords({8, 9});
         WriteFile(File("M0012.NEW"), records);
         fs::rename(File("M0012.NEW"), File("M0012.PTR"));
         return records;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(File("M0012.PTR"), old_);
    WriteFile(File("M0012.BKT"), previous_);
    OpenWriter writer(File("M0012.PTR"));
    std::string changed;
    int reads = 0;
    files_.onCall = [&](FileOperation operation) {
      // After the first block was read, while its records are written.
      if (operation == FileOperation::kWrite && ++reads == 1) {
        changed = c.change(writer);
      }
    };
    InProcessRun run = Zap();
    files_.onCall = nullptr;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.console, Completed(kSentence));
    EXPECT_EQ(Read("M0012.PTR"), WithP(changed));
    EXPECT_EQ(Read("M0012.BKT"), changed);
    EXPECT_EQ(ListDirectory(board_.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}));
  }
}

// ## Changed during every pass: after the fourth, status 9, the work file gone, and nothing of
// ## the run's in the pointer file or the backup.
TEST_F(ConferenceLockTest, AFileChangedDuringEveryPassEndsWith9) {
  OpenWriter writer(File("M0012.PTR"));
  int reads = 0;
  std::string expected = old_;
  files_.onCall = [&](FileOperation operation) {
    if (operation == FileOperation::kRead) {
      ++reads;
      writer.WriteAt(static_cast<std::size_t>(reads), "#");
      expected[static_cast<std::size_t>(reads)] = '#';
    }
  };
  InProcessRun run = Zap();
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.console, kBanner + kBell +
                             "Error: Conference pointer file changed during the run - " +
                             UpperCase(board_.directory.string()) + "\\MWORK\\M0012.PTR\r\n\r\n");
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(Read("M0012.PTR"), expected);
  EXPECT_EQ(Read("M0012.BKT"), previous_);
  EXPECT_EQ(ListDirectory(board_.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}));
}

}  // namespace
