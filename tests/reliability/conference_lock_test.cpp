// ## Another program's changes during the pass: a lock that must follow the name, and a
// ## pointer file written, appended to or replaced while the run reads it. Time passes on a
// ## clock of the test's own.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reliability/conference_run_test.h"
#include "support/board_process.h"
#include "support/faulty_files.h"
#include "support/in_process.h"
#include "support/message_base.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

using ConferenceLockTest = ConferenceRunTest;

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
  EXPECT_EQ(run.console, Completed(kSetSentence));
  EXPECT_EQ(Read("M0012.PTR"), WithP(newer));
  EXPECT_EQ(Read("M0012.BKT"), newer);
}

// A board's node that opens the pointer file by path, writes at the offset and closes it.
bool WriteByPath(const fs::path& path, std::size_t offset, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  bool written = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                                static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && written;
}

// ## Changed once while the run reads it, in place, by appending and by replacing the file:
// ## the run passes again over the file as it now stands, and the change is kept. A board's
// ## open for writing waits on the run's hold until the run has seen it.
TEST_F(ConferenceLockTest, AChangeDuringThePassIsKeptByPassingAgain) {
  struct Case {
    const char* name;
    std::function<std::string()> change;  // returns the records
  };
  std::unique_ptr<BoardProcess> board;
  const Case cases[] = {
      {"a byte written in place",
       [&] {
         board = std::make_unique<BoardProcess>(
             [&] { return WriteByPath(File("M0012.PTR"), kRecord + 3, "!"); });
         std::string records = old_;
         records[kRecord + 3] = '!';
         return records;
       }},
      {"a record appended",
       [&] {
         board = std::make_unique<BoardProcess>(
             [&] { return WriteByPath(File("M0012.PTR"), old_.size(), MakeRecord(4, 99)); });
         return old_ + MakeRecord(4, 99);
       }},
      {"the file replaced",
       [this] {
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
    std::string changed;
    int writes = 0;
    int locks = 0;
    files_.onCall = [&](FileOperation operation) {
      // After the first block was read, while its records are written; the board's write is
      // done by the time the run locks the conference again.
      if (operation == FileOperation::kWrite && ++writes == 1) {
        changed = c.change();
      }
      if (operation == FileOperation::kTryLock && ++locks == 3 && board) {
        EXPECT_TRUE(board->Finish());
      }
    };
    InProcessRun run = Zap();
    files_.onCall = nullptr;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.console, Completed(kSetSentence));
    EXPECT_EQ(Read("M0012.PTR"), WithP(changed));
    EXPECT_EQ(Read("M0012.BKT"), changed);
    EXPECT_EQ(ListDirectory(board_.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}));
    board.reset();
  }
}

// ## A pass again over the same open pointer file reads it from its first record, whatever a
// ## pass before left of its position: one message, on a work file that starts as a clone and
// ## on one that is written whole, with a board's write during the first pass.
TEST_F(ConferenceLockTest, APassAgainForOneMessageFindsItFromTheStart) {
  for (bool clones : {true, false}) {
    SCOPED_TRACE(clones ? "a clone" : "written whole");
    WriteFile(File("M0012.PTR"), old_);
    WriteFile(File("M0012.BKT"), previous_);
    files_.clonesSupported = clones;
    std::unique_ptr<BoardProcess> board;
    bool written = false;
    files_.onCall = [&](FileOperation operation) {
      if (operation == FileOperation::kWriteAt || operation == FileOperation::kWrite) {
        if (!written) {
          written = true;
          board = std::make_unique<BoardProcess>(
              [&] { return WriteByPath(File("M0012.PTR"), old_.size(), MakeRecord(4, 99)); });
          EXPECT_TRUE(board->Finish());
        }
      }
    };
    terminal_.console.clear();
    InProcessRun run =
        RunInProcess({"/D:" + board_.directory.string(), "/C:12", "/M:2", "/F:P", "/S:1"}, files_,
                     clock_, terminal_);
    files_.CloseAllOpen();
    files_.onCall = nullptr;
    files_.clonesSupported = false;
    EXPECT_TRUE(written);
    EXPECT_EQ(run.status, 0);
    std::string changed = old_ + MakeRecord(4, 99);
    EXPECT_EQ(Read("M0012.BKT"), changed);
    SetField16(changed, 1, kPrivate, 1);
    EXPECT_EQ(Read("M0012.PTR"), changed);
  }
}

// ## Changed during every pass, each taking a second: once the run's one wait is over, status
// ## 9, the work file gone, and nothing of the run's in the pointer file or the backup, which
// ## is back under its name byte for byte.
TEST_F(ConferenceLockTest, AFileChangedDuringEveryPassEndsWith9) {
  std::vector<std::unique_ptr<BoardProcess>> board;
  int passes = 0;
  std::string expected = old_;
  bool passBegun = false;
  files_.onCall = [&](FileOperation operation) {
    if (operation == FileOperation::kWatch) {
      passBegun = true;
    }
    // The first read of each pass: the board writes into the file, and a second goes by.
    if ((operation == FileOperation::kRead || operation == FileOperation::kReadAt) && passBegun) {
      passBegun = false;
      auto at = static_cast<std::size_t>(++passes);
      board.push_back(std::make_unique<BoardProcess>(
          [&, at] { return WriteByPath(File("M0012.PTR"), at, "#"); }));
      EXPECT_TRUE(board.back()->Finish());
      expected[at] = '#';
      clock_.now += 1000;
    }
  };
  InProcessRun run = Zap();
  files_.onCall = nullptr;
  EXPECT_EQ(passes, 30);
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.console, kBanner + kBell +
                             "Error: Conference pointer file changed during the run - " +
                             UpperCase(board_.directory.string()) + "\\MWORK\\M0012.PTR\r\n\r\n");
  EXPECT_EQ(run.standardOutput, "");
  board.clear();
  EXPECT_EQ(Read("M0012.PTR"), expected);
  EXPECT_EQ(Read("M0012.BKT"), previous_);
  EXPECT_EQ(ListDirectory(board_.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}));
}

}  // namespace
