// ## A board on Windows beside a run, as a DOS-era board node opens the pointer file (read and
// ## write, sharing only reading), in a program of its own: a write before each step of a run
// ## in turn, a board writing all the time while runs complete, one that keeps the file open
// ## across a run, and a listing whose output nobody reads. No write the board made may be
// ## missing from the pointer file after a run that ends 0; a board's open that fails meets
// ## the run's hold (a sharing violation) or, for the moment between the publish's two
// ## renames, no file at all; and a run that meets a board's open waits, ending 9 with
// ## nothing changed.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "reliability/conference_run_test.h"
#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr std::int32_t kFirstAppended = 1'000'000;  // as the board stamps an appended record

// A child process; its standard output goes into a file, or into a pipe nobody reads.
class Child {
 public:
  Child(const std::string& commandLine, const std::string& outputFile, bool blockedOutput = false) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (blockedOutput) {
      EXPECT_NE(::CreatePipe(&pipeRead_, &output_, &inherit, 4096), 0);
    } else {
      output_ = ::CreateFileA(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    STARTUPINFOA start{};
    start.cb = sizeof(start);
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = output_;
    start.hStdError = output_;
    std::string line = commandLine;
    EXPECT_NE(::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &start, &process_),
              0)
        << commandLine;
    ::CloseHandle(output_);
  }
  ~Child() {
    if (process_.hProcess != nullptr) {
      ::TerminateProcess(process_.hProcess, 1);
      ::WaitForSingleObject(process_.hProcess, INFINITE);
      ::CloseHandle(process_.hProcess);
      ::CloseHandle(process_.hThread);
    }
    if (pipeRead_ != nullptr) {
      ::CloseHandle(pipeRead_);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Whether the process is still running after the milliseconds.
  bool RunsAfter(DWORD milliseconds) const {
    return ::WaitForSingleObject(process_.hProcess, milliseconds) == WAIT_TIMEOUT;
  }
  DWORD Wait() const {
    ::WaitForSingleObject(process_.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

 private:
  HANDLE output_ = nullptr;
  HANDLE pipeRead_ = nullptr;
  PROCESS_INFORMATION process_{};
};

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

std::string BoardCommand(const std::string& arguments) {
  return Quoted(ZAPMARK_TEST_BOARD) + " " + arguments;
}

// One write by the board: 0, or the Windows error its open met.
DWORD BoardWritesOnce(bool append, const fs::path& file, int stamp, const fs::path& scratch) {
  Child board(BoardCommand(std::string(append ? "once append " : "once inplace ") +
                           Quoted(file.string()) + " " + std::to_string(stamp)),
              (scratch / "board-once.txt").string());
  return board.Wait();
}

std::int32_t Number(const std::string& records, std::size_t record) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    bits |= static_cast<std::uint32_t>(
                static_cast<unsigned char>(records[record * kRecord + kNumber + i]))
            << (8 * i);
  }
  return static_cast<std::int32_t>(bits);
}

std::uint64_t Stamp(const std::string& records, std::size_t record) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(records[record * kRecord + i]))
             << (8 * i);
  }
  return value;
}

// The records the board appended, in file order, as their stamps.
std::vector<int> AppendedStamps(const std::string& records) {
  std::vector<int> stamps;
  for (std::size_t r = 0; r < records.size() / kRecord; ++r) {
    if (Number(records, r) >= kFirstAppended) {
      stamps.push_back(Number(records, r) - kFirstAppended);
    }
  }
  return stamps;
}

// Every stamp below `written` that the board wrote in place stands in the record it went to,
// unless a later stamp went there; the other records keep their first eight bytes.
void ExpectInPlaceWrites(const std::string& before, const std::string& after, int written) {
  ASSERT_EQ(after.size(), before.size());
  std::size_t records = before.size() / kRecord;
  for (std::size_t r = 0; r < records; ++r) {
    int last = -1;
    for (int stamp = 0; stamp < written; ++stamp) {
      if (static_cast<std::size_t>(stamp) % records == r) {
        last = stamp;
      }
    }
    std::uint64_t expected = last >= 0 ? static_cast<std::uint64_t>(last) + 1 : Stamp(before, r);
    ASSERT_EQ(Stamp(after, r), expected) << "the board's write to record " << r << " is lost";
  }
}

struct LoopCounts {
  int written = -1;
  int sharing = 0;
  int missing = 0;
  int other = 0;
  long long longest = 0;  // milliseconds from a refused open to the board's next write
};

LoopCounts ReadCounts(const fs::path& output) {
  std::istringstream in(ReadFile(output));
  LoopCounts counts;
  std::string word;
  in >> word >> counts.written >> word >> counts.sharing >> word >> counts.missing >> word >>
      counts.other >> word >> counts.longest;
  return counts;
}

// ## A write before each step of a run in turn: the run goes through the host seam in this
// ## process, and before call k the board program opens, writes and closes.
class WindowsBoardStepTest : public ConferenceRunTest {};

TEST_F(WindowsBoardStepTest, AWriteBeforeAnyStepOfARunIsKeptOrMeetsTheRunsHold) {
  Zap();  // a clean run counts the steps
  const std::size_t steps = files_.calls().size();
  ASSERT_GT(steps, 10U);
  for (bool append : {true, false}) {
    std::set<DWORD> seen;
    for (std::size_t k = 1; k <= steps; ++k) {
      WriteFile(File("M0012.PTR"), old_);
      WriteFile(File("M0012.BKT"), previous_);
      FaultyFiles files{real_};
      DWORD board = ~0U;
      FileOperation at = FileOperation::kOpenDirectory;
      std::size_t call = 0;
      files.onCall = [&](FileOperation operation) {
        if (++call == k) {
          at = operation;
          board = BoardWritesOnce(append, File("M0012.PTR"), static_cast<int>(k), dir_.path());
        }
      };
      InProcessRun run =
          RunInProcess({"/D:" + board_.directory.string(), "/C:12", "/M:0", "/F:P", "/S:1"}, files,
                       clock_, terminal_);
      files.CloseAllOpen();
      SCOPED_TRACE(std::string(append ? "append" : "in place") + " before step " +
                   std::to_string(k) + " (" + NameOf(at) + "): the board's open gave " +
                   std::to_string(board));
      ASSERT_EQ(run.status, 0) << run.console;
      ASSERT_TRUE(board == 0 || board == ERROR_SHARING_VIOLATION ||
                  (board == ERROR_FILE_NOT_FOUND && at == FileOperation::kRename));
      seen.insert(board);
      std::string after = Read("M0012.PTR");
      if (append) {
        std::vector<int> stamps = AppendedStamps(after);
        EXPECT_EQ(stamps, board == 0 ? std::vector<int>{static_cast<int>(k)} : std::vector<int>{});
      } else if (board == 0) {
        std::size_t record = k % 3;
        EXPECT_EQ(Stamp(after, record), k + 1) << "the board's write is lost";
      }
      EXPECT_EQ(ListDirectory(board_.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}));
    }
    std::cout << (append ? "append" : "in place") << ": " << steps << " steps, board results";
    for (DWORD result : seen) {
      std::cout << " " << result;
    }
    std::cout << "\n";
    // Before the run opens the pointer file the board writes; while the run holds it, it
    // cannot.
    EXPECT_TRUE(seen.count(0) == 1 && seen.count(ERROR_SHARING_VIOLATION) == 1);
  }
}

// ## Every call of a run failed in turn with every error it can meet, over the Windows files:
// ## a run that does not complete changes nothing, the previous backup included, and one that
// ## completes leaves the new records and the old ones as the backup.
TEST_F(WindowsBoardStepTest, EveryCallFailedInTurnChangesNothingUnlessTheRunCompletes) {
  Zap();
  const std::vector<FileOperation> calls = files_.calls();
  int stops = 0;
  for (std::size_t k = 1; k <= calls.size(); ++k) {
    for (FaultClass fault : kAllFaultClasses) {
      if (!CanMeet(calls[k - 1], fault)) {
        continue;
      }
      WriteFile(File("M0012.PTR"), old_);
      WriteFile(File("M0012.BKT"), previous_);
      fs::remove(File("M0012.TGL"));
      fs::remove(File("M0012.OBK"));
      FaultyFiles files{real_};
      files.FailCall(static_cast<int>(k), fault);
      terminal_.console.clear();
      terminal_.standardOutput.clear();
      InProcessRun run =
          RunInProcess({"/D:" + board_.directory.string(), "/C:12", "/M:0", "/F:P", "/S:1"}, files,
                       clock_, terminal_);
      files.CloseAllOpen();
      SCOPED_TRACE("call " + std::to_string(k) + " (" + NameOf(calls[k - 1]) +
                   ") failed: " + NameOf(fault) + "; status " + std::to_string(run.status) + " " +
                   run.standardOutput);
      bool completed = run.standardOutput.empty() && (run.status == 0 || run.status == 6);
      if (completed) {
        EXPECT_TRUE(Read("M0012.PTR") == WithP(old_)) << "the new records are not the pointer file";
        EXPECT_TRUE(Read("M0012.BKT") == old_) << "the old records are not the backup";
      } else {
        ++stops;
        EXPECT_TRUE(Read("M0012.PTR") == old_)
            << "the run did not complete, but the pointer file changed";
        EXPECT_TRUE(Read("M0012.BKT") == previous_)
            << "the run did not complete, but the backup changed";
        EXPECT_FALSE(fs::exists(File("M0012.OBK")));
      }
    }
  }
  EXPECT_GT(stops, 10);
}

// ## The real programs side by side under Wine: a board that writes every 2 ms, runs one after
// ## the other, a board that holds the file, and a listing that nobody reads.
class WindowsBoardTest : public ::testing::Test {
 protected:
  WindowsBoardTest() {
    std::vector<std::int32_t> numbers;
    for (std::int32_t n = 1; n <= 6637; ++n) {  // about 1 MiB
      numbers.push_back(n);
    }
    old_ = MakeRecords(numbers);
    WriteFile(Pointer(), old_);
    WriteFile(board_.mwork / "M0012.BKT", MakeRecords({7}));
  }
  fs::path Pointer() const { return board_.mwork / "M0012.PTR"; }
  BinaryRun Zap() const {
    return RunZapmarkBinary({"/D:" + board_.directory.string(), "/C:12", "/M:0", "/F:P", "/S:1"});
  }
  fs::path Scratch(const std::string& name) const { return scratch_.path() / name; }

  TempDir dir_;
  TempDir scratch_;
  Board board_{dir_.path()};
  std::string old_;
};

TEST_F(WindowsBoardTest, ABoardWritingAllTheTimeLosesNoWriteWhileRunsEndZero) {
  struct Case {
    bool append;
    int periodMs;
    std::int32_t records;
  };
  const Case cases[] = {
      {true, 2, 6637},     // about 1 MiB, a write every 2 ms
      {false, 2, 6637},    // the same, in place
      {true, 50, 6637},    // a steady board: a record every 50 ms
      {true, 2, 132'719},  // about 20 MiB
  };
  for (const Case& c : cases) {
    std::string name = std::string(c.append ? "append" : "in place") + " every " +
                       std::to_string(c.periodMs) + " ms, " + std::to_string(c.records) +
                       " records";
    SCOPED_TRACE(name);
    std::vector<std::int32_t> numbers;
    for (std::int32_t n = 1; n <= c.records; ++n) {
      numbers.push_back(n);
    }
    const std::string before = MakeRecords(numbers);
    WriteFile(Pointer(), before);
    fs::remove(Scratch("stop"));
    Child board(BoardCommand(std::string(c.append ? "loop append " : "loop inplace ") +
                             Quoted(Pointer().string()) + " " + std::to_string(c.periodMs) + " " +
                             Quoted(Scratch("stop").string())),
                Scratch("board.txt").string());
    const int runs = 25;
    for (int i = 0; i < runs; ++i) {
      BinaryRun run = Zap();
      ASSERT_EQ(run.status, 0) << run.console;
    }
    WriteFile(Scratch("stop"), "");
    ASSERT_EQ(board.Wait(), 0U);
    LoopCounts counts = ReadCounts(Scratch("board.txt"));
    std::cout << name << ": " << runs << " runs, board wrote " << counts.written
              << ", opens refused: sharing violation " << counts.sharing << ", no file "
              << counts.missing << ", other " << counts.other << "; longest refusal "
              << counts.longest << " ms\n";
    ASSERT_GT(counts.written, 0);
    EXPECT_EQ(counts.other, 0);
    std::string after = ReadFile(Pointer());
    if (c.append) {
      std::vector<int> expected;
      for (int stamp = 0; stamp < counts.written; ++stamp) {
        expected.push_back(stamp);
      }
      EXPECT_EQ(AppendedStamps(after), expected) << "a board's write is lost";
    } else {
      ExpectInPlaceWrites(before, after, counts.written);
    }
  }
}

TEST_F(WindowsBoardTest, ARunMeetingABoardThatHoldsTheFileWaitsAndEnds9WithNothingChanged) {
  Child board(
      BoardCommand("hold " + Quoted(Pointer().string()) + " " + Quoted(Scratch("ready").string()) +
                   " " + Quoted(Scratch("stop").string())),
      Scratch("board.txt").string());
  for (int i = 0; i < 1000 && !fs::exists(Scratch("ready")); ++i) {
    ::Sleep(10);
  }
  ASSERT_TRUE(fs::exists(Scratch("ready")));
  DWORD started = ::GetTickCount();
  BinaryRun run = Zap();
  DWORD waited = ::GetTickCount() - started;
  EXPECT_EQ(run.status, 9);
  EXPECT_NE(run.console.find("Conference 12 is in use; waiting up to 30 seconds.\r\n"),
            std::string::npos)
      << run.console;
  EXPECT_NE(run.console.find("Error: Conference in use - 12\r\n"), std::string::npos);
  EXPECT_GE(waited, 30'000U);
  WriteFile(Scratch("stop"), "");
  EXPECT_EQ(board.Wait(), 0U);
  EXPECT_EQ(ReadFile(Pointer()), old_);
  EXPECT_EQ(ReadFile(board_.mwork / "M0012.BKT"), MakeRecords({7}));
  EXPECT_EQ(ListDirectory(board_.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}));
}

TEST_F(WindowsBoardTest, AListingWhoseOutputIsNotReadHoldsNoBoardAndNoRunOff) {
  for (const char* changed : {"", "--changed "}) {
    SCOPED_TRACE(changed);
    WriteFile(Pointer(), old_);
    Zap();  // a backup of as many records, for --changed
    std::string before = ReadFile(Pointer());
    Child listing(
        Quoted(ZapmarkListBinaryPath()) + " " + changed + Quoted(board_.directory.string()) + " 12",
        "", true);
    // The listing fills the pipe and waits on it.
    ASSERT_TRUE(listing.RunsAfter(1000));
    ASSERT_EQ(BoardWritesOnce(true, Pointer(), 0, scratch_.path()), 0U);
    ASSERT_EQ(BoardWritesOnce(false, Pointer(), 1, scratch_.path()), 0U);
    fs::remove(Scratch("stop"));
    Child board(BoardCommand("loop append " + Quoted(Pointer().string()) + " 2 " +
                             Quoted(Scratch("stop").string())),
                Scratch("board.txt").string());
    BinaryRun run = Zap();
    EXPECT_EQ(run.status, 0) << run.console;
    WriteFile(Scratch("stop"), "");
    ASSERT_EQ(board.Wait(), 0U);
    ASSERT_TRUE(listing.RunsAfter(0)) << "the listing was not held by its output";
    LoopCounts counts = ReadCounts(Scratch("board.txt"));
    EXPECT_EQ(counts.other, 0);
    std::string after = ReadFile(Pointer());
    std::vector<int> expected{0};
    for (int stamp = 0; stamp < counts.written; ++stamp) {
      expected.push_back(stamp);
    }
    EXPECT_EQ(AppendedStamps(after), expected) << "a board's write is lost";
    EXPECT_EQ(Stamp(after, 1 % (before.size() / kRecord)), 2U);
  }
}

}  // namespace
