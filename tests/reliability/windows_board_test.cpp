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
#include <memory>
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

// One open by the board program, "append", "inplace", "create" or "read": 0, or the Windows
// error its open met.
DWORD BoardOnce(const std::string& way, const fs::path& file, int stamp, const fs::path& scratch) {
  Child board(
      BoardCommand("once " + way + " " + Quoted(file.string()) + " " + std::to_string(stamp)),
      (scratch / "board-once.txt").string());
  return board.Wait();
}

// One write by the board: 0, or the Windows error its open met.
DWORD BoardWritesOnce(bool append, const fs::path& file, int stamp, const fs::path& scratch) {
  return BoardOnce(append ? "append" : "inplace", file, stamp, scratch);
}

// Runs a shell command as Unix, in the directory: Wine starts a Unix program as it starts any
// other, but gives no handle to wait on, so the command makes a file when it is done.
void RunAsUnix(const fs::path& directory, const std::string& command) {
  using UnixName = char* (*)(const wchar_t*);
  auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  ASSERT_NE(unixName, nullptr) << "not under Wine";
  char* folder = unixName(directory.wstring().c_str());
  ASSERT_NE(folder, nullptr);
  const fs::path done = directory / "UNIX.DON";
  std::string line =
      "/bin/sh -c \"cd '" + std::string(folder) + "' && " + command + " && touch UNIX.DON\"";
  ::HeapFree(::GetProcessHeap(), 0, folder);
  STARTUPINFOA start{};
  start.cb = sizeof(start);
  PROCESS_INFORMATION process{};
  ASSERT_NE(::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &start, &process),
            0);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  for (int i = 0; i < 1000 && !fs::exists(done); ++i) {
    ::Sleep(10);
  }
  ASSERT_TRUE(fs::exists(done)) << line;
  fs::remove(done);
}

// A symbolic link as Wine sees one: a Unix link; `target` is relative to its directory. Only
// Unix removes it again: Wine's delete of a link deletes what it leads to.
void MakeUnixLink(const fs::path& directory, const std::string& target, const std::string& name) {
  RunAsUnix(directory, "ln -s '" + target + "' '" + name + "'");
}

void RemoveUnixLink(const fs::path& directory, const std::string& name) {
  RunAsUnix(directory, "rm '" + name + "'");
}

// zapmark-list's standard output is in text mode on Windows: its lines end in CR LF.
std::string WithoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

const std::string kGapStop = "Runtime error 005 at 0004:0101.\r\n";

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

// ## A reader that shares reading and writing but not deletion, as most readers do
// ## (fopen "rb"), opens the pointer file before any step of a run up to the publish, the whole
// ## pass included: only once the run has taken the right to rename its two files is it refused,
// ## until they are closed.
TEST_F(WindowsBoardStepTest, AReaderSharingReadingAndWritingGetsInUntilThePublish) {
  Zap();
  const std::vector<FileOperation> calls = files_.calls();
  std::size_t claim = 0;  // the first of the two claims comes two calls before the set-aside
  for (std::size_t k = 0; k < calls.size(); ++k) {
    if (calls[k] == FileOperation::kSetAside && claim == 0) {
      claim = k - 1;
    }
  }
  ASSERT_GT(claim, 10U);
  std::size_t reads = 0;
  int refused = 0;
  for (std::size_t k = 1; k <= calls.size(); ++k) {
    WriteFile(File("M0012.PTR"), old_);
    WriteFile(File("M0012.BKT"), previous_);
    FaultyFiles files{real_};
    DWORD reader = ~0U;
    std::size_t call = 0;
    files.onCall = [&](FileOperation operation) {
      if (++call == k) {
        reads +=
            operation == FileOperation::kReadAt || operation == FileOperation::kWriteAt ? 1 : 0;
        reader = BoardOnce("read", File("M0012.PTR"), 0, dir_.path());
      }
    };
    InProcessRun run =
        RunInProcess({"/D:" + board_.directory.string(), "/C:12", "/M:0", "/F:P", "/S:1"}, files,
                     clock_, terminal_);
    files.CloseAllOpen();
    SCOPED_TRACE("before step " + std::to_string(k) + " (" + NameOf(calls[k - 1]) +
                 "): the reader's open gave " + std::to_string(reader));
    ASSERT_EQ(run.status, 0) << run.console;
    if (k <= claim) {
      EXPECT_EQ(reader, 0U) << "a reader is refused before the publish";
    } else {
      EXPECT_TRUE(reader == 0 || reader == ERROR_SHARING_VIOLATION ||
                  reader == ERROR_FILE_NOT_FOUND);
      refused += reader == 0 ? 0 : 1;
    }
    EXPECT_EQ(Read("M0012.PTR"), WithP(old_));
  }
  std::cout << calls.size() << " steps, " << reads << " of them in the pass; the reader refused "
            << refused << " times, all from step " << claim + 1 << " on\n";
  EXPECT_GT(reads, 0U);
  EXPECT_GT(refused, 0);
}

// ## A reader that keeps the pointer file open without sharing deletion at the publish: the
// ## run tries again every 2 ms while it reads, and publishes once it has closed the file; one
// ## that keeps it open for the whole wait makes the run end 9 with nothing changed.
TEST_F(WindowsBoardStepTest, AReaderHoldingTheFileAtThePublishIsWaitedFor) {
  for (bool closesSoon : {true, false}) {
    SCOPED_TRACE(closesSoon ? "the reader closes after the run's first try"
                            : "the reader keeps the file open");
    WriteFile(File("M0012.PTR"), old_);
    WriteFile(File("M0012.BKT"), previous_);
    fs::remove(dir_.path() / "ready");
    fs::remove(dir_.path() / "stop");
    std::unique_ptr<Child> reader;
    FaultyFiles files{real_};
    bool released = false;
    files.onCall = [&](FileOperation operation) {
      // The pass's last look before the publish: the reader opens the file then.
      if (operation == FileOperation::kWrittenSince && !reader) {
        reader = std::make_unique<Child>(
            BoardCommand("hold " + Quoted(File("M0012.PTR").string()) + " " +
                         Quoted((dir_.path() / "ready").string()) + " " +
                         Quoted((dir_.path() / "stop").string()) + " read"),
            (dir_.path() / "reader.txt").string());
        for (int i = 0; i < 1000 && !fs::exists(dir_.path() / "ready"); ++i) {
          ::Sleep(10);
        }
      }
    };
    std::int64_t sleeps = clock_.sleeps;
    clock_.onSleep = [&](std::int64_t) {
      if (closesSoon && !released) {
        released = true;
        WriteFile(dir_.path() / "stop", "");
        EXPECT_EQ(reader->Wait(), 0U);
      }
    };
    terminal_.console.clear();
    InProcessRun run =
        RunInProcess({"/D:" + board_.directory.string(), "/C:12", "/M:0", "/F:P", "/S:1"}, files,
                     clock_, terminal_);
    files.CloseAllOpen();
    clock_.onSleep = nullptr;
    WriteFile(dir_.path() / "stop", "");
    ASSERT_TRUE(reader != nullptr);
    EXPECT_EQ(reader->Wait(), 0U);
    EXPECT_GT(clock_.sleeps, sleeps) << "the run did not wait for the reader";
    if (closesSoon) {
      EXPECT_EQ(run.status, 0) << run.console << run.standardOutput;
      EXPECT_EQ(Read("M0012.PTR"), WithP(old_));
      EXPECT_EQ(Read("M0012.BKT"), old_);
    } else {
      EXPECT_EQ(run.status, 9) << run.console << run.standardOutput;
      EXPECT_NE(run.console.find("Error: Conference in use - 12\r\n"), std::string::npos)
          << run.console;
      ExpectNothingChanged();
    }
  }
}

// ## The moment between the two renames, made by hand: a board creates the missing pointer
// ## file with one record of its own just before the new records would take the name. The run
// ## keeps every file and stops; the next run stops alike, changing nothing, and --check names
// ## the state with its fix; once the sysop has joined them, a run completes with every record.
TEST_F(WindowsBoardStepTest, ABoardsFileMadeBetweenTheRenamesCostsNoRecordAndStopsEveryRun) {
  int renames = 0;
  bool publishing = false;
  files_.onCall = [&](FileOperation operation) {
    // After the previous backup is set aside: the replace of an open file (refused here), the
    // old records' rename, then the new ones'.
    publishing = publishing || operation == FileOperation::kSetAside;
    if (publishing && operation == FileOperation::kRename && ++renames == 3) {
      ASSERT_FALSE(fs::exists(File("M0012.PTR")));
      ASSERT_EQ(BoardOnce("create", File("M0012.PTR"), 5, dir_.path()), 0U);
    }
  };
  InProcessRun run = Zap();
  files_.onCall = nullptr;
  // The fourth: the old records' rename back, refused too, since the board's file has the name.
  ASSERT_EQ(renames, 4);
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.standardOutput, kGapStop);
  const std::string board = Read("M0012.PTR");
  ASSERT_EQ(board.size(), kRecord);
  EXPECT_EQ(Number(board, 0), kFirstAppended + 5);
  EXPECT_EQ(Read("M0012.TGL"), WithP(old_));
  EXPECT_EQ(Read("M0012.BKT"), old_);
  EXPECT_EQ(Read("M0012.OBK"), previous_);
  const std::vector<std::string> kept{"M0012.BKT", "M0012.OBK", "M0012.PTR", "M0012.TGL"};
  EXPECT_EQ(ListDirectory(board_.mwork), kept);

  for (int next = 0; next < 2; ++next) {
    BinaryRun again =
        RunZapmarkBinary({"/D:" + board_.directory.string(), "/C:12", "/M:0", "/F:D", "/S:1"});
    EXPECT_EQ(again.status, 5) << again.console;
    EXPECT_EQ(again.standardOutput, kGapStop);
  }
  EXPECT_EQ(Read("M0012.PTR"), board);
  EXPECT_EQ(Read("M0012.TGL"), WithP(old_));
  EXPECT_EQ(Read("M0012.BKT"), old_);
  EXPECT_EQ(Read("M0012.OBK"), previous_);
  EXPECT_EQ(ListDirectory(board_.mwork), kept);

  BinaryRun check =
      RunBinary(ZapmarkListBinaryPath(), {"--check", board_.directory.string(), "12"});
  check.standardOutput = WithoutCarriageReturns(check.standardOutput);
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.standardOutput.rfind(
                "problem: M0012.PTR is a file a board made while a run gave the records their "
                "new names (the run's new records are in M0012.TGL, the old ones in M0012.BKT): "
                "every run stops with 005 at 0004:0101 (giving the new records the pointer "
                "file's name, which a board's new file had taken)\n  fix: copy /B \"",
                0),
            0U)
      << check.standardOutput;
  for (const char* part : {"\\M0012.TGL\"+\"", "\\M0012.PTR\" \"", "\" && del /F \"",
                           "\" && move /Y \"", "\"   # with the board idle: keeps every record\n",
                           "\nconference 12: a run would not succeed (1 problem)\n"}) {
    EXPECT_NE(check.standardOutput.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(check.standardOutput.find("left by an earlier run"), std::string::npos);

  // The sysop's fix, as --check gives it.
  WriteFile(File("M0012.TGL"), Read("M0012.TGL") + board);
  fs::remove(File("M0012.PTR"));
  fs::rename(File("M0012.TGL"), File("M0012.PTR"));
  BinaryRun mended =
      RunZapmarkBinary({"/D:" + board_.directory.string(), "/C:12", "/M:0", "/F:P", "/S:1"});
  EXPECT_EQ(mended.status, 0) << mended.console << mended.standardOutput;
  std::string joined = WithP(old_) + board;
  EXPECT_EQ(Read("M0012.PTR"), WithP(joined));
  EXPECT_EQ(Read("M0012.BKT"), joined);
  EXPECT_EQ(ListDirectory(board_.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}));
}

// ## The choice of the publish, in one place: the replace of an open file is tried first, and
// ## where the system refuses it (Wine answers 87; the seam refuses it too) the two renames
// ## publish, with the same result.
TEST_F(WindowsBoardStepTest, ThePublishTriesTheReplaceFirstAndFallsBackToTwoRenames) {
  for (bool seamRefuses : {false, true}) {
    SCOPED_TRACE(seamRefuses ? "the seam refuses the replace" : "Wine refuses the replace");
    WriteFile(File("M0012.PTR"), old_);
    WriteFile(File("M0012.BKT"), previous_);
    FaultyFiles files{real_};
    files.replaceUnsupported = seamRefuses;
    std::vector<bool> pointerThere;
    bool publishing = false;
    files.onCall = [&](FileOperation operation) {
      publishing = publishing || operation == FileOperation::kSetAside;
      if (publishing && operation == FileOperation::kRename) {
        pointerThere.push_back(fs::exists(File("M0012.PTR")));
      }
    };
    InProcessRun run =
        RunInProcess({"/D:" + board_.directory.string(), "/C:12", "/M:0", "/F:P", "/S:1"}, files,
                     clock_, terminal_);
    files.CloseAllOpen();
    EXPECT_EQ(run.status, 0) << run.console;
    // The replace, the old records' rename, and the new ones' onto a free name.
    EXPECT_EQ(pointerThere, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(Read("M0012.PTR"), WithP(old_));
    EXPECT_EQ(Read("M0012.BKT"), old_);
    EXPECT_EQ(ListDirectory(board_.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}));
  }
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

// ## A board that opens the pointer file creating it when it is missing (OPEN_ALWAYS, as
// ## fopen "ab" does), appending a record every 0.5 ms beside 50 runs: it meets the moment
// ## between the two renames now and then. Whatever the runs end with, no write and no record
// ## is lost: a run that met the board's new file keeps every file and stops, the next run and
// ## --check refuse alike, and once the files are joined as the fix says, the runs go on.
TEST_F(WindowsBoardTest, ABoardThatCreatesAMissingPointerFileLosesNoWriteAndNoRecord) {
  std::vector<std::int32_t> numbers;
  for (std::int32_t n = 1; n <= 6637; ++n) {
    numbers.push_back(n);
  }
  const std::string before = MakeRecords(numbers);
  WriteFile(Pointer(), before);
  const int runs = 50;
  int completed = 0;
  int gaps = 0;
  int written = 0;
  int sharing = 0;
  int missing = 0;
  auto startBoard = [&] {
    fs::remove(Scratch("stop"));
    return std::make_unique<Child>(
        BoardCommand("loop create " + Quoted(Pointer().string()) + " 0.5 " +
                     Quoted(Scratch("stop").string()) + " " + std::to_string(written)),
        Scratch("board.txt").string());
  };
  auto stopBoard = [&](std::unique_ptr<Child>& board) {
    WriteFile(Scratch("stop"), "");
    ASSERT_EQ(board->Wait(), 0U);
    board.reset();
    LoopCounts counts = ReadCounts(Scratch("board.txt"));
    ASSERT_GE(counts.written, 0);
    EXPECT_EQ(counts.other, 0);
    written += counts.written;
    sharing += counts.sharing;
    missing += counts.missing;
  };
  std::unique_ptr<Child> board = startBoard();
  for (int i = 0; i < runs; ++i) {
    BinaryRun run = Zap();
    if (run.status == 0 && run.standardOutput.empty()) {
      ++completed;
      continue;
    }
    SCOPED_TRACE("run " + std::to_string(i) + " ended " + std::to_string(run.status) + " " +
                 run.standardOutput);
    ASSERT_EQ(run.status, 5) << run.console;
    ASSERT_EQ(run.standardOutput, kGapStop);
    ++gaps;
    stopBoard(board);
    // Every file kept: the new records, the old ones, the previous backup, the board's file.
    const fs::path work = board_.mwork / "M0012.TGL";
    ASSERT_TRUE(fs::exists(work));
    ASSERT_TRUE(fs::exists(board_.mwork / "M0012.BKT"));
    const std::string joined = ReadFile(work) + ReadFile(Pointer());
    BinaryRun next = Zap();
    EXPECT_EQ(next.status, 5);
    EXPECT_EQ(next.standardOutput, kGapStop);
    BinaryRun check =
        RunBinary(ZapmarkListBinaryPath(), {"--check", board_.directory.string(), "12"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.standardOutput.find("every run stops with 005 at 0004:0101"), std::string::npos)
        << check.standardOutput;
    // The fix: the board's file appended to the new records, which take the pointer name.
    WriteFile(work, joined);
    fs::remove(Pointer());
    fs::rename(work, Pointer());
    board = startBoard();
  }
  stopBoard(board);
  std::cout << runs
            << " runs beside a board that creates the missing file every 0.5 ms: " << completed
            << " ended 0, " << gaps << " met its new file (0004:0101); the board wrote " << written
            << ", opens refused: sharing violation " << sharing << ", no file " << missing << "\n";
  std::string after = ReadFile(Pointer());
  std::vector<int> expected;
  for (int stamp = 0; stamp < written; ++stamp) {
    expected.push_back(stamp);
  }
  EXPECT_EQ(AppendedStamps(after), expected) << "a board's write is lost";
  ASSERT_EQ(after.size() / kRecord, numbers.size() + static_cast<std::size_t>(written));
  for (std::size_t r = 0; r < numbers.size(); ++r) {
    ASSERT_EQ(Number(after, r), numbers[r]) << "a record is lost";
  }
  EXPECT_EQ(completed + gaps, runs);
}

// ## A reader sharing reading and writing (not deletion) opens the pointer file every 0.5 ms
// ## beside 25 runs: it is refused only while a run publishes, and never for long.
TEST_F(WindowsBoardTest, AReaderSharingReadingAndWritingIsRefusedOnlyWhileARunPublishes) {
  fs::remove(Scratch("stop"));
  Child reader(BoardCommand("loop read " + Quoted(Pointer().string()) + " 0.5 " +
                            Quoted(Scratch("stop").string())),
               Scratch("reader.txt").string());
  const int runs = 25;
  for (int i = 0; i < runs; ++i) {
    BinaryRun run = Zap();
    ASSERT_EQ(run.status, 0) << run.console;
  }
  WriteFile(Scratch("stop"), "");
  ASSERT_EQ(reader.Wait(), 0U);
  LoopCounts counts = ReadCounts(Scratch("reader.txt"));
  std::cout << runs << " runs, a reader every 0.5 ms: " << counts.written
            << " opens, refused: sharing violation " << counts.sharing << ", no file "
            << counts.missing << ", other " << counts.other << "; longest refusal "
            << counts.longest << " ms\n";
  EXPECT_GT(counts.written, 0);
  EXPECT_EQ(counts.other, 0);
  // A run's pass over 1 MiB takes some tens of milliseconds under Wine; a reader refused for
  // the pass would be refused that long.
  EXPECT_LT(counts.sharing + counts.missing, counts.written / 10);
}

// ## A pointer file, a work file or a backup that is a link (under Wine, a Unix symbolic
// ## link) is never followed: the run refuses it as on Linux, and the file the link leads to
// ## stays as it was.
TEST_F(WindowsBoardTest, ALinkedPointerFileWorkFileOrBackupIsNeverFollowed) {
  const std::string records = ReadFile(Pointer());
  WriteFile(board_.mwork / "OTHER.DAT", "precious");
  MakeUnixLink(board_.mwork, "OTHER.DAT", "M0012.TGL");
  BinaryRun work = Zap();
  EXPECT_EQ(work.status, 5);
  EXPECT_EQ(work.standardOutput, "Runtime error 005 at 0003:0129.\r\n");
  EXPECT_EQ(ReadFile(board_.mwork / "OTHER.DAT"), "precious");
  EXPECT_EQ(ReadFile(Pointer()), records);
  RemoveUnixLink(board_.mwork, "M0012.TGL");

  MakeUnixLink(board_.mwork, "NOWHERE.DAT", "M0012.TGL");  // leading nowhere: nothing is made
  BinaryRun dangling = Zap();
  EXPECT_EQ(dangling.status, 5);
  EXPECT_EQ(dangling.standardOutput, "Runtime error 005 at 0003:0129.\r\n");
  EXPECT_FALSE(fs::exists(board_.mwork / "NOWHERE.DAT"));
  RemoveUnixLink(board_.mwork, "M0012.TGL");

  fs::rename(Pointer(), board_.mwork / "REAL.DAT");
  MakeUnixLink(board_.mwork, "REAL.DAT", "M0012.PTR");
  BinaryRun pointer = Zap();
  EXPECT_EQ(pointer.status, 2);
  EXPECT_NE(pointer.console.find("Error: Unable to open conference pointer file - "),
            std::string::npos)
      << pointer.console;
  EXPECT_EQ(pointer.standardOutput, "");
  EXPECT_EQ(ReadFile(board_.mwork / "REAL.DAT"), records);
  EXPECT_EQ(ReadFile(board_.mwork / "M0012.BKT"), MakeRecords({7}));
  BinaryRun check =
      RunBinary(ZapmarkListBinaryPath(), {"--check", board_.directory.string(), "12"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.standardOutput.find("M0012.PTR is not a regular file: every run is refused "
                                      "with status 2"),
            std::string::npos)
      << check.standardOutput;
  RemoveUnixLink(board_.mwork, "M0012.PTR");  // before the directory goes, by Wine's deletes

  // A backup that is a link is one that cannot be deleted: the warning, then the stop, and
  // what it leads to stays.
  fs::rename(board_.mwork / "REAL.DAT", Pointer());
  fs::rename(board_.mwork / "M0012.BKT", board_.mwork / "OLD.DAT");
  MakeUnixLink(board_.mwork, "OLD.DAT", "M0012.BKT");
  BinaryRun backup = Zap();
  EXPECT_EQ(backup.status, 5);
  EXPECT_NE(backup.console.find("Warning: Backup file not found."), std::string::npos)
      << backup.console;
  EXPECT_EQ(backup.standardOutput, "Runtime error 005 at 0004:00B5.\r\n");
  EXPECT_EQ(ReadFile(board_.mwork / "OLD.DAT"), MakeRecords({7}));
  EXPECT_EQ(ReadFile(Pointer()), records);
  RemoveUnixLink(board_.mwork, "M0012.BKT");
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
