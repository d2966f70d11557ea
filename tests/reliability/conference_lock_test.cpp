// ## Another program's changes during the pass: a lock that must follow the name, and a
// ## pointer file written, appended to or replaced while the run reads it. Time passes on a
// ## clock of the test's own.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reliability/conference_run_test.h"
#include "support/board_process.h"
#include "support/conference_holder.h"
#include "support/faulty_files.h"
#include "support/in_process.h"
#include "support/message_base.h"
#include "support/run_binary.h"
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

// ## Changed once while the run reads it, in place, by appending, by cutting it short and by
// ## replacing the file: the run passes again over the file as it now stands, and the change
// ## is kept (a file cut short does not get its old tail back). A board's open for writing
// ## waits on the run's hold until the run has seen it.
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
      {"the file cut to its first two records",
       [&] {
         board = std::make_unique<BoardProcess>(
             [&] { return ::truncate(File("M0012.PTR").c_str(), 2 * kRecord) == 0; });
         return old_.substr(0, 2 * kRecord);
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
      if (operation == FileOperation::kWriteAt && ++writes == 1) {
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
      if (operation == FileOperation::kWriteAt) {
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
    if (operation == FileOperation::kReadAt && passBegun) {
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

namespace {

using host::LockMode;

// A board's node in a process of its own that writes a byte into the pointer file by path and
// keeps the file open for writing until it is let go. The constructor returns once the byte is
// written: the node's open may first wait on the run's hold of the file, which the run lets go
// at once.
class HeldWriter {
 public:
  HeldWriter(const fs::path& pointer, std::size_t offset, char byte) {
    fs::path written = pointer.parent_path().parent_path() / "written";
    pid_ = ::fork();
    if (pid_ == 0) {
      for (int fd = 3; fd < 1024; ++fd) {
        ::close(fd);
      }
      int fd = ::open(pointer.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::pwrite(fd, &byte, 1, static_cast<off_t>(offset)) != 1) {
        ::_exit(1);
      }
      ::close(::open(written.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      for (;;) {
        ::pause();
      }
    }
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(written) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(fs::exists(written)) << "the board's node did not write";
    fs::remove(written);
  }
  HeldWriter(const HeldWriter&) = delete;
  HeldWriter& operator=(const HeldWriter&) = delete;
  ~HeldWriter() { LetGo(); }
  void LetGo() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0) {
      }
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// ## The run waits 30 seconds in all, from its first try, however the time went: waiting for
// ## another run, in the pass, and waiting again before a pass again (for a board that keeps
// ## the pointer file open for writing, or the file that replaced it). Once the 30 seconds are
// over, status 9, the board's write kept and nothing of the
// ## run's left; a pass that ends after them is not made again.
TEST_F(ConferenceLockTest, OneWaitOfThirtySecondsFromTheFirstTryWhereverTheTimeWent) {
  enum class Then { kWriterKeepsItOpen, kReplacedAndHeld, kNothing };
  struct Case {
    const char* name;
    std::int64_t firstWait;  // another run holds the conference this long at the start
    std::int64_t pass;       // the pass takes this long; a board writes meanwhile
    Then then;
  };
  const Case cases[] = {
      {"no first wait, a writer before the pass again", 0, 1'000, Then::kWriterKeepsItOpen},
      {"a first wait, a writer before the pass again", 10'000, 1'000, Then::kWriterKeepsItOpen},
      {"a long pass, a writer before the pass again", 2'000, 25'000, Then::kWriterKeepsItOpen},
      {"a first wait, a writer on the new file", 10'000, 1'000, Then::kReplacedAndHeld},
      {"a long first wait, a writer on the new file", 28'000, 500, Then::kReplacedAndHeld},
      {"a long pass, a writer on the new file", 0, 20'000, Then::kReplacedAndHeld},
      {"the time over when the pass ends", 20'000, 12'000, Then::kNothing},
      {"the time over just as the pass ends", 29'000, 1'000, Then::kNothing},
  };
  const std::string waiting = "Conference 12 is in use; waiting up to 30 seconds.\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(File("M0012.PTR"), old_);
    WriteFile(File("M0012.BKT"), previous_);
    const std::int64_t start = clock_.now;
    auto first = std::make_unique<ConferenceHolder>(File("M0012.PTR"));
    clock_.onSleep = [&](std::int64_t now) {
      if (first && now - start >= c.firstWait) {
        first.reset();
      }
    };
    if (c.firstWait == 0) {
      first.reset();
    }
    std::unique_ptr<HeldWriter> writer;
    std::string expected = old_;
    int writes = 0;
    int passes = 0;
    files_.onCall = [&](FileOperation operation) {
      passes += operation == FileOperation::kWatch ? 1 : 0;
      if (operation != FileOperation::kWriteAt || ++writes != 1) {
        return;
      }
      clock_.now += c.pass;
      if (c.then == Then::kReplacedAndHeld) {
        expected = MakeRecords({8, 9});
        WriteFile(File("M0012.NEW"), expected);
        fs::rename(File("M0012.NEW"), File("M0012.PTR"));
        // The runs' lock stays with the conference across a replaced file, so what holds the
        // run off now is a board that keeps the new file open for writing.
        writer = std::make_unique<HeldWriter>(File("M0012.PTR"), 5, '#');
        expected[5] = '#';
      } else {
        writer = std::make_unique<HeldWriter>(File("M0012.PTR"), 5, '#');
        expected[5] = '#';
        if (c.then == Then::kNothing) {
          writer->LetGo();
        }
      }
    };
    InProcessRun run = Zap();
    files_.onCall = nullptr;
    clock_.onSleep = nullptr;
    writer.reset();
    EXPECT_EQ(passes, 1) << "the pass was made again";
    EXPECT_EQ(run.status, 9);
    if (c.then == Then::kNothing) {
      EXPECT_EQ(run.console, kBanner + (c.firstWait > 0 ? waiting : "") + kBell +
                                 "Error: Conference pointer file changed during the run - " +
                                 UpperCase(board_.directory.string()) +
                                 "\\MWORK\\M0012.PTR\r\n\r\n");
      EXPECT_EQ(clock_.now - start, c.firstWait + c.pass);
    } else {
      EXPECT_EQ(run.console, kBanner + waiting + kBell + "Error: Conference in use - 12\r\n\r\n");
      EXPECT_EQ(clock_.now - start, 30'000) << "one wait of 30 seconds from the first try";
    }
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(Read("M0012.PTR"), expected);
    EXPECT_EQ(Read("M0012.BKT"), previous_);
    EXPECT_EQ(ListDirectory(board_.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}));
  }
}

}  // namespace

namespace {

// ## A board's write while the run flushes the new records (the run holds no lease then): the
// ## run sees it in what the pointer file holds as soon as the flush is over, and passes again
// ## over the same work file, writing only the block that differs, never the whole file anew.
TEST_F(ConferenceLockTest, AWriteDuringTheFlushIsPassedAgainOverTheSameWorkFile) {
  std::unique_ptr<BoardProcess> board;
  int syncs = 0;
  files_.onCall = [&](FileOperation operation) {
    if (operation == FileOperation::kSync && ++syncs == 1) {
      board = std::make_unique<BoardProcess>(
          [&] { return WriteByPath(File("M0012.PTR"), kRecord + 3, "!"); });
      EXPECT_TRUE(board->Finish());
    }
  };
  InProcessRun run = Zap();
  files_.onCall = nullptr;
  std::string changed = old_;
  changed[kRecord + 3] = '!';
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, Completed(kSetSentence));
  EXPECT_EQ(Read("M0012.PTR"), WithP(changed));
  EXPECT_EQ(Read("M0012.BKT"), changed);
  const std::vector<FileOperation>& calls = files_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), FileOperation::kCreateLike), 1)
      << "the work file was made anew";
  // The writes after the first flush are the pass again's.
  auto firstSync = std::find(calls.begin(), calls.end(), FileOperation::kSync);
  EXPECT_EQ(std::count(firstSync, calls.end(), FileOperation::kWriteAt), 1)
      << "the pass again wrote more than the block that differs";
  EXPECT_EQ(syncs, 2);
}

// ## A board's write while the rotation sets the previous backup aside, the pointer file
// ## closed: the last look before the publish sees it, and the run passes again without
// ## publishing records that lack it even for a moment.
TEST_F(ConferenceLockTest, AWriteJustBeforeThePublishIsPassedAgainWithoutPublishing) {
  std::unique_ptr<BoardProcess> board;
  int asides = 0;
  bool published = false;
  bool publishedWithoutTheWrite = false;
  files_.onCall = [&](FileOperation operation) {
    if (operation == FileOperation::kSetAside && ++asides == 1) {
      board = std::make_unique<BoardProcess>(
          [&] { return WriteByPath(File("M0012.PTR"), kRecord + 3, "!"); });
      EXPECT_TRUE(board->Finish());
    }
    if (operation == FileOperation::kLink || operation == FileOperation::kRename) {
      published = published || operation == FileOperation::kLink;
    }
    if (operation == FileOperation::kWatch && asides == 1 && published) {
      publishedWithoutTheWrite = true;
    }
  };
  InProcessRun run = Zap();
  files_.onCall = nullptr;
  std::string changed = old_;
  changed[kRecord + 3] = '!';
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, Completed(kSetSentence));
  EXPECT_EQ(Read("M0012.PTR"), WithP(changed));
  EXPECT_EQ(Read("M0012.BKT"), changed);
  EXPECT_EQ(asides, 2) << "the run did not pass again";
  EXPECT_FALSE(publishedWithoutTheWrite) << "records without the board's write were published";
}

// ## A board's node whose open finds the old file just before the publishing rename: its
// ## write goes into the old records, which the run then gives the name back to and passes
// ## again over; the write is in the pointer file at the end, never only in the backup.
TEST_F(ConferenceLockTest, AWriterOfTheOldFileAtThePublishKeepsItsWrite) {
  std::unique_ptr<BoardProcess> board;
  int renames = 0;
  files_.onCall = [&](FileOperation operation) {
    if (operation == FileOperation::kRename && ++renames == 1) {
      board = std::make_unique<BoardProcess>(
          [&] { return WriteByPath(File("M0012.PTR"), kRecord + 3, "!"); });
      EXPECT_TRUE(board->Finish());
    }
  };
  InProcessRun run = Zap();
  files_.onCall = nullptr;
  std::string changed = old_;
  changed[kRecord + 3] = '!';
  EXPECT_GT(renames, 0);
  if (run.status == 0) {
    EXPECT_EQ(run.console, Completed(kSetSentence));
    EXPECT_TRUE(Read("M0012.PTR") == WithP(changed)) << "success without the board's write";
    EXPECT_TRUE(Read("M0012.BKT") == changed);
  } else {
    EXPECT_EQ(run.status, 9);
    EXPECT_TRUE(Read("M0012.PTR") == changed) << "9, but the board's write is not in place";
    EXPECT_TRUE(Read("M0012.BKT") == previous_);
  }
}

// ## A write into the old records while the run flushes the directory after the publish, both
// ## leases let go: it stands for a node whose open found the old file just as the name left
// ## it, and here writes through the name the old records still bear. The run sees the write
// ## once the flush is over, gives the old records the pointer name back and passes again: the
// ## write ends in the pointer file.
TEST_F(ConferenceLockTest, AWriteIntoTheOldRecordsDuringTheLastFlushIsPassedAgain) {
  std::unique_ptr<BoardProcess> board;
  int flushes = 0;
  bool linked = false;
  std::string changed;
  files_.onCall = [&](FileOperation operation) {
    linked = linked || operation == FileOperation::kLink;
    if (operation == FileOperation::kSyncDirectory && linked && ++flushes == 1) {
      // The old records are the only file that holds them byte for byte.
      for (const std::string& name : ListDirectory(board_.mwork)) {
        if (Read(name) == old_) {
          board = std::make_unique<BoardProcess>(
              [&, name] { return WriteByPath(File(name), kRecord + 3, "!"); });
          EXPECT_TRUE(board->Finish()) << name;
          changed = old_;
          changed[kRecord + 3] = '!';
          break;
        }
      }
    }
  };
  InProcessRun run = Zap();
  files_.onCall = nullptr;
  ASSERT_FALSE(changed.empty()) << "the old records were not found at the flush";
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, Completed(kSetSentence));
  EXPECT_TRUE(Read("M0012.PTR") == WithP(changed)) << "the write into the old records is lost";
  EXPECT_TRUE(Read("M0012.BKT") == changed);
}

// ## A lock file whose mode a sysop widened while a run holds it: the next run replaces it and
// ## goes ahead, and the run that holds the old one notices before it publishes, starts over
// ## and waits for the new one. The two never publish beside each other: both changes end in
// ## the pointer file, and each run's report is true.
TEST_F(ConferenceLockTest, ARunWhoseLockFileWasReplacedStartsOverBeforeItPublishes) {
  bool setAside = false;
  int looks = 0;
  BinaryRun other;
  files_.onCall = [&](FileOperation operation) {
    setAside = setAside || operation == FileOperation::kSetAside;
    // The second look after the previous backup went aside: just after the last look at the
    // pointer file, before the publish.
    if (setAside && operation == FileOperation::kLeadsTo && ++looks == 2) {
      EXPECT_EQ(::chmod(File("M0012.LCK").c_str(), 0644), 0);
      other = RunZapmarkBinary({"/D:" + board_.directory.string(), "/C:12", "/M:0", "/F:D", "/S:1"},
                               {.timeLimitSeconds = 60});
    }
  };
  InProcessRun run = Zap();
  files_.onCall = nullptr;
  ASSERT_EQ(looks >= 2, true) << "the run never came to its publish";
  std::string withD = old_;
  for (std::size_t i = 0; i < old_.size() / kRecord; ++i) {
    SetField16(withD, i, kDelete, 1);
  }
  EXPECT_TRUE(other.status == 0 || other.status == 6) << other.console << other.standardOutput;
  EXPECT_EQ(other.standardOutput, "");
  EXPECT_EQ(Read("M0012.PTR").size(), old_.size());
  if (run.status == 0) {
    EXPECT_EQ(run.console, Completed(kSetSentence));
    EXPECT_EQ(Read("M0012.PTR"), WithP(withD)) << "a run's change is not in the pointer file";
    EXPECT_EQ(Read("M0012.BKT"), withD);
  } else {
    EXPECT_EQ(run.status, 9) << run.console << terminal_.standardOutput;
    EXPECT_EQ(Read("M0012.PTR"), withD);
  }
  EXPECT_EQ(ListDirectory(board_.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}));
}

}  // namespace

namespace {

// ## Two nodes while the run flushes the directory after its publish, its leases let go: one
// ## writes the old records through the board's own hard link of the old pointer file, in
// ## another directory; then another opens M0012.PTR, which holds the new records, and writes
// ## a record of its own. The run gives the old records the name back and passes again, and
// ## that pass keeps the second node's record: both writes end in the pointer file (with the
// ## run's change, or without it and 9), none only in a work file.
TEST_F(ConferenceLockTest, NodesOnTheOldFileThroughALinkAndOnTheNewOneLoseNoWrite) {
  const fs::path node = board_.directory / "NODE";
  const std::string appended = MakeRecords({9});
  const struct {
    const char* name;
    std::size_t offset;  // where the second node writes into the new file
    std::string bytes;
  } cases[] = {{"a record written in place", 2 * kRecord, "TWO!"},
               {"a record appended", 3 * kRecord, appended}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    for (const std::string& name : ListDirectory(board_.mwork)) {
      fs::remove(File(name), ignored);
    }
    fs::remove_all(node, ignored);
    WriteFile(File("M0012.PTR"), old_);
    WriteFile(File("M0012.BKT"), previous_);
    fs::create_directories(node);
    fs::create_hard_link(File("M0012.PTR"), node / "M0012.PTR");
    int flushes = 0;
    bool linked = false;
    bool wrote = false;
    files_.onCall = [&](FileOperation operation) {
      linked = linked || operation == FileOperation::kLink;
      if (operation == FileOperation::kSyncDirectory && linked && ++flushes == 1) {
        BoardProcess first([&] { return WriteByPath(node / "M0012.PTR", 0, "ONE!"); });
        BoardProcess second([&] { return WriteByPath(File("M0012.PTR"), c.offset, c.bytes); });
        wrote = first.Finish() && second.Finish();
      }
    };
    InProcessRun run = Zap();
    files_.onCall = nullptr;
    ASSERT_TRUE(wrote) << "the run made no flush after its publish";
    std::string first = old_;
    first.replace(0, 4, "ONE!");
    // The second node wrote into the new records, which carry the run's change.
    std::string second = WithP(old_);
    second.replace(c.offset, c.bytes.size(), c.bytes);
    std::string both = first;
    both.replace(c.offset, c.bytes.size(), second.substr(c.offset, c.bytes.size()));
    std::string withChange = WithP(first);
    withChange.replace(c.offset, c.bytes.size(), second.substr(c.offset, c.bytes.size()));
    if (run.status == 0) {
      EXPECT_EQ(run.console, Completed(kSetSentence));
      EXPECT_EQ(Read("M0012.PTR"), withChange) << "success without both nodes' writes";
    } else {
      EXPECT_EQ(run.status, 9) << run.console << terminal_.standardOutput;
      EXPECT_EQ(Read("M0012.PTR"), both) << "9, but not both writes in the pointer file";
      EXPECT_EQ(Read("M0012.BKT"), previous_);
    }
    EXPECT_EQ(ListDirectory(board_.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}))
        << "a write left in a work file";
  }
}

// ## While the run looks at both files, a node writes the old records again, at the record the
// ## second node wrote into the new file: the later write stands in the pointer file, and the
// ## older carried record is not put over it.
TEST_F(ConferenceLockTest, AWriteIntoTheOldRecordsWhileTheRunLooksStands) {
  const fs::path node = board_.directory / "NODE";
  fs::create_directories(node);
  fs::create_hard_link(File("M0012.PTR"), node / "M0012.PTR");
  int flushes = 0;
  bool linked = false;
  bool wrote = false;
  bool later = false;
  int reads = 0;
  files_.onCall = [&](FileOperation operation) {
    linked = linked || operation == FileOperation::kLink;
    if (!wrote && operation == FileOperation::kSyncDirectory && linked && ++flushes == 1) {
      BoardProcess first([&] { return WriteByPath(node / "M0012.PTR", 0, "ONE!"); });
      BoardProcess second([&] { return WriteByPath(File("M0012.PTR"), 2 * kRecord, "TWO!"); });
      wrote = first.Finish() && second.Finish();
      return;
    }
    // After the look's reads of the old block and the new one.
    if (wrote && !later && operation == FileOperation::kReadAt && ++reads == 3) {
      BoardProcess third([&] { return WriteByPath(File("M0012.PTR"), 2 * kRecord, "NEW3"); });
      later = third.Finish();
    }
  };
  InProcessRun run = Zap();
  files_.onCall = nullptr;
  ASSERT_TRUE(wrote && later);
  EXPECT_TRUE(run.status == 0 || run.status == 9) << run.console;
  EXPECT_EQ(Read("M0012.PTR").substr(0, 4), "ONE!");
  EXPECT_EQ(Read("M0012.PTR").substr(2 * kRecord, 4), "NEW3")
      << "the later write into the pointer file was put over by the older carried record";
}

// ## The same two nodes beside a run for one message, whose work file starts as a clone of the
// ## pointer file (here the seam plays the clone; a filesystems test runs it on btrfs and xfs):
// ## the pass reads the records only as far as the message, and the second node writes far
// ## past them, into records the run never read; or the work file is written and a hole of
// ## the pointer file passed over, and the second node writes into the hole. Status 0 and both
// ## writes, or 9 with both in the pointer file; none only in a work file.
TEST_F(ConferenceLockTest, OneMessageNodesOnBothFilesLoseNoWriteInRecordsThePassNeverRead) {
  const fs::path node = board_.directory / "NODE";
  std::vector<std::int32_t> numbers(3000);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    numbers[i] = static_cast<std::int32_t>(i + 1);
  }
  const std::string records = MakeRecords(numbers);
  // The same with a hole of the file system's far past the message: records of zeros, which
  // a pass that writes its work file passes over and leaves a hole.
  std::string holed = records;
  const std::size_t holeStart = 2600 * kRecord;
  const std::size_t holeEnd = 2900 * kRecord;
  std::fill(holed.begin() + static_cast<std::ptrdiff_t>(holeStart),
            holed.begin() + static_cast<std::ptrdiff_t>(holeEnd), '\0');
  const struct {
    const char* name;
    bool hole;
    std::size_t offset;  // where the second node writes into the new file
    std::string bytes;
  } cases[] = {{"a record written in place", false, 2900 * kRecord, "TWO!"},
               {"a record appended", false, records.size(), MakeRecords({9})},
               {"a record written in a hole", true, holeStart + 150 * kRecord, "TWO!"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    for (const std::string& name : ListDirectory(board_.mwork)) {
      fs::remove(File(name), ignored);
    }
    fs::remove_all(node, ignored);
    const std::string& before = c.hole ? holed : records;
    WriteFile(File("M0012.PTR"), before);
    if (c.hole) {
      int fd = ::open(File("M0012.PTR").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                            static_cast<off_t>(holeStart), static_cast<off_t>(holeEnd - holeStart)),
                0);
      ::close(fd);
    }
    WriteFile(File("M0012.BKT"), previous_);
    fs::create_directories(node);
    fs::create_hard_link(File("M0012.PTR"), node / "M0012.PTR");
    // On a volume that shares extents (the filesystems test), the clones are the volume's own.
    // A hole is passed over where the work file is written, not cloned.
    files_.clonesSupported = !c.hole && std::getenv("ZAPMARK_VOLUME_CLONES") == nullptr;
    int flushes = 0;
    bool linked = false;
    bool wrote = false;
    files_.onCall = [&](FileOperation operation) {
      linked = linked || operation == FileOperation::kLink;
      if (operation == FileOperation::kSyncDirectory && linked && ++flushes == 1) {
        BoardProcess first([&] { return WriteByPath(node / "M0012.PTR", 0, "ONE!"); });
        BoardProcess second([&] { return WriteByPath(File("M0012.PTR"), c.offset, c.bytes); });
        wrote = first.Finish() && second.Finish();
      }
    };
    terminal_.console.clear();
    InProcessRun run =
        RunInProcess({"/D:" + board_.directory.string(), "/C:12", "/M:2", "/F:P", "/S:1"}, files_,
                     clock_, terminal_);
    files_.CloseAllOpen();
    files_.onCall = nullptr;
    files_.clonesSupported = false;
    ASSERT_TRUE(wrote) << "the run made no flush after its publish";
    std::string both = before;
    both.replace(0, 4, "ONE!");
    both.replace(c.offset, c.bytes.size(), c.bytes);
    if (run.status == 0) {
      std::string withChange = both;
      SetField16(withChange, 1, kPrivate, 1);
      EXPECT_TRUE(Read("M0012.PTR") == withChange) << "success without both nodes' writes";
    } else {
      EXPECT_EQ(run.status, 9) << run.console << terminal_.standardOutput;
      EXPECT_TRUE(Read("M0012.PTR") == both) << "9, but not both writes in the pointer file";
      EXPECT_EQ(Read("M0012.BKT"), previous_);
    }
    EXPECT_EQ(ListDirectory(board_.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}))
        << "a write left in a work file";
  }
}

}  // namespace

namespace {

// ## Writers on both files at every step of the rotation from the publish on: a node writes
// ## the old records through its hard link of the old pointer file, then another writes
// ## M0012.PTR by path, whichever file it holds then. Every run ends with both writes in the
// ## pointer file: 0 with the run's change, or 9 without it; no write is left only in a work
// ## file or a backup.
TEST_F(ConferenceLockTest, WritersOnBothFilesAtAnyStepOfTheRotationKeepBothWrites) {
  const fs::path node = board_.directory / "NODE";
  std::string both = old_;
  both.replace(0, 4, "ONE!");
  both.replace(2 * kRecord, 4, "TWO!");
  auto reset = [&] {
    std::error_code ignored;
    for (const std::string& name : ListDirectory(board_.mwork)) {
      fs::remove(File(name), ignored);
    }
    fs::remove_all(node, ignored);
    WriteFile(File("M0012.PTR"), old_);
    WriteFile(File("M0012.BKT"), previous_);
    fs::create_directories(node);
    fs::create_hard_link(File("M0012.PTR"), node / "M0012.PTR");
  };
  reset();
  ASSERT_EQ(Zap().status, 0);
  const std::vector<FileOperation> clean = files_.calls();
  const auto link = std::find(clean.begin(), clean.end(), FileOperation::kLink);
  ASSERT_NE(link, clean.end());
  // The run's last look at what the old file holds; a write through a link of it after that
  // is a write into the backup, as one after the run would be.
  const auto lastQuestion =
      std::find(clean.rbegin(), clean.rend(), FileOperation::kWrittenSince).base();
  const auto sureAfter = static_cast<std::size_t>(lastQuestion - clean.begin());
  for (auto step = static_cast<std::size_t>(link - clean.begin()) + 1; step <= clean.size();
       ++step) {
    SCOPED_TRACE("both nodes write before call " + std::to_string(step) + " (" +
                 NameOf(clean[step - 1]) + ")");
    reset();
    std::size_t call = 0;
    bool wrote = false;
    files_.onCall = [&](FileOperation) {
      if (++call == step) {
        BoardProcess first([&] { return WriteByPath(node / "M0012.PTR", 0, "ONE!"); });
        BoardProcess second([&] { return WriteByPath(File("M0012.PTR"), 2 * kRecord, "TWO!"); });
        wrote = first.Finish() && second.Finish();
      }
    };
    InProcessRun run = Zap();
    files_.onCall = nullptr;
    ASSERT_TRUE(wrote);
    std::string pointer = Read("M0012.PTR");
    // Writes that come after that find the new records under the pointer name and the old
    // ones as the backup.
    if (run.status == 0 && step > sureAfter) {
      EXPECT_EQ(pointer, WithP(old_).replace(2 * kRecord, 4, "TWO!"));
      EXPECT_EQ(Read("M0012.BKT"), std::string(old_).replace(0, 4, "ONE!"));
    } else if (run.status == 0) {
      EXPECT_EQ(run.console, Completed(kSetSentence));
      EXPECT_EQ(pointer, WithP(both)) << "success without both nodes' writes";
    } else {
      EXPECT_EQ(run.status, 9) << run.console << terminal_.standardOutput;
      EXPECT_EQ(pointer, both) << "9, but not both writes in the pointer file";
    }
    EXPECT_FALSE(fs::exists(File("M0012.TGL"))) << "a write left in a work file";
  }
}

}  // namespace

namespace {

// ## The two nodes of the hard link as above, then a board that writes the old file again and
// ## the run's wait that runs out before it can pass again: the run ends 9 without its change,
// ## the nodes' writes into the old file in the pointer file, and the record the second node
// ## wrote into the new file kept with it under the work name, never deleted with it.
TEST_F(ConferenceLockTest, ARunThatEnds9AfterCarryingANodesRecordKeepsTheNewFile) {
  const fs::path node = board_.directory / "NODE";
  WriteFile(File("M0012.PTR"), old_);
  fs::create_directories(node);
  fs::create_hard_link(File("M0012.PTR"), node / "M0012.PTR");
  int flushes = 0;
  bool linked = false;
  bool wrote = false;
  bool later = false;
  files_.onCall = [&](FileOperation operation) {
    linked = linked || operation == FileOperation::kLink;
    if (operation == FileOperation::kSyncDirectory && linked && !wrote && ++flushes == 1) {
      BoardProcess first([&] { return WriteByPath(node / "M0012.PTR", 0, "ONE!"); });
      BoardProcess second([&] { return WriteByPath(File("M0012.PTR"), 2 * kRecord, "TWO!"); });
      wrote = first.Finish() && second.Finish();
    } else if (wrote && !later && operation == FileOperation::kWatch) {
      // The run's look at the files once the old one has the name back: one more write into
      // it, and the run's wait is over.
      later = true;
      BoardProcess third([&] { return WriteByPath(File("M0012.PTR"), kRecord + 5, "#"); });
      EXPECT_TRUE(third.Finish());
      clock_.now += 31'000;
    }
  };
  InProcessRun run = Zap();
  files_.onCall = nullptr;
  ASSERT_TRUE(wrote && later) << "the run made no flush after its publish, or no look after it";
  std::string old = old_;
  old.replace(0, 4, "ONE!");
  old[kRecord + 5] = '#';
  std::string second = WithP(old_);
  second.replace(2 * kRecord, 4, "TWO!");
  EXPECT_EQ(run.status, 9) << run.console << terminal_.standardOutput;
  EXPECT_EQ(Read("M0012.PTR"), old);
  EXPECT_EQ(Read("M0012.BKT"), previous_);
  EXPECT_EQ(Read("M0012.TGL"), second) << "the second node's write is not kept";
  EXPECT_EQ(ListDirectory(board_.mwork),
            (std::vector<std::string>{"M0012.BKT", "M0012.PTR", "M0012.TGL"}));
}

}  // namespace
