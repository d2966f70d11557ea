// ## The directory a run found stays the one it works in: when the path is changed under it
// ## (the board's directory renamed and another put in its place, or a symbolic link to
// ## another one), every later operation still acts on the directory found first, and the
// ## other directory is left as it was. And only the run's own work file is published: a board
// ## that swaps the work name with a file of its own or a symbolic link, and back, ends the run
// ## with nothing changed and nothing of its own moved.
#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/posix/files.h"
#include "support/fake_terminal.h"
#include "support/faulty_files.h"
#include "support/in_process.h"
#include "support/manual_clock.h"
#include "support/message_base.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(DirectorySwapTest, LaterOperationsActOnTheDirectoryFoundFirst) {
  struct Case {
    const char* name;
    FileOperation moment;  // the swap comes just before the first call of this operation
    bool symbolicLink;     // the new path is a link to another directory, not a directory
  };
  const Case cases[] = {
      {"renamed before the work file is made", FileOperation::kCreateLike, false},
      {"renamed before the old backup goes", FileOperation::kDelete, false},
      {"linked elsewhere before the rotation", FileOperation::kLink, true},
      {"linked elsewhere before the directory is flushed", FileOperation::kSyncDirectory, true},
  };
  const std::string old = MakeRecords({1, 2, 3});
  const std::string decoy = MakeRecords({7, 8});
  std::string updated = old;
  for (std::size_t i = 0; i < 3; ++i) {
    SetField16(updated, i, kPrivate, 1);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Board board(dir.path());
    WriteFile(board.mwork / "M0012.PTR", old);
    WriteFile(board.mwork / "M0012.BKT", "previous");
    fs::path found = dir / "found";
    fs::path other = dir / "other" / "MWORK";
    fs::create_directories(other);
    WriteFile(other / "M0012.PTR", decoy);
    WriteFile(other / "M0012.BKT", "precious");

    host::PosixFileSystem real;
    FaultyFiles files(real);
    bool swapped = false;
    files.onCall = [&](FileOperation operation) {
      if (operation == c.moment && !swapped) {
        swapped = true;
        fs::rename(board.directory, found);
        if (c.symbolicLink) {
          fs::create_directory_symlink(other.parent_path(), board.directory);
        } else {
          fs::rename(other.parent_path(), board.directory);
        }
      }
    };
    ManualClock clock;
    FakeTerminal terminal;
    InProcessRun run =
        RunInProcess({"/D:" + board.directory.string(), "/C:12", "/M:0", "/F:P", "/S:1"}, files,
                     clock, terminal);
    files.CloseAllOpen();
    ASSERT_TRUE(swapped);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.console, Completed("The P message flag in conference 12 are now set to ON"));
    EXPECT_EQ(ReadFile(found / "MWORK" / "M0012.PTR"), updated);
    EXPECT_EQ(ReadFile(found / "MWORK" / "M0012.BKT"), old);
    EXPECT_EQ(ListDirectory(found / "MWORK"), (Names{"M0012.BKT", "M0012.PTR"}));
    fs::path decoyDirectory = c.symbolicLink ? other : board.mwork;
    EXPECT_EQ(ReadFile(decoyDirectory / "M0012.PTR"), decoy);
    EXPECT_EQ(ReadFile(decoyDirectory / "M0012.BKT"), "precious");
    EXPECT_EQ(ListDirectory(decoyDirectory), (Names{"M0012.BKT", "M0012.PTR"}));
  }
}

TEST(DirectorySwapTest, OnlyTheRunsOwnWorkFileIsPublished) {
  struct Case {
    const char* name;
    FileOperation moment;  // the swap comes just before the first call of this operation
    bool symbolicLink;     // the board's name is a symbolic link, not a file
  };
  const Case cases[] = {
      {"a file of the board's before the last look", FileOperation::kWatchWriters, false},
      {"a link before the last look", FileOperation::kWatchWriters, true},
      {"a file of the board's just before the exchange", FileOperation::kRename, false},
      {"a link just before the exchange", FileOperation::kRename, true},
  };
  const std::string old = MakeRecords({1, 2, 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Board board(dir.path());
    WriteFile(board.mwork / "M0012.PTR", old);
    WriteFile(board.mwork / "M0012.BKT", "previous");
    WriteFile(dir / "elsewhere", "the board's own");
    fs::path own = board.mwork / "M0012.OWN";
    if (c.symbolicLink) {
      fs::create_symlink(dir / "elsewhere", own);
    } else {
      WriteFile(own, "the board's own");
    }
    fs::path work = board.mwork / "M0012.TGL";
    auto swap = [&] {
      ASSERT_EQ(::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, own.c_str(), RENAME_EXCHANGE), 0);
    };

    host::PosixFileSystem real;
    FaultyFiles files(real);
    bool swapped = false;
    files.onCall = [&](FileOperation operation) {
      if (operation == c.moment && !swapped && fs::exists(work)) {
        swapped = true;
        swap();
      }
    };
    ManualClock clock;
    FakeTerminal terminal;
    InProcessRun run =
        RunInProcess({"/D:" + board.directory.string(), "/C:12", "/M:0", "/F:P", "/S:1"}, files,
                     clock, terminal);
    files.CloseAllOpen();
    ASSERT_TRUE(swapped);
    bool boardsAtOwn = c.symbolicLink ? fs::is_symlink(own) : ReadFile(own) == "the board's own";
    if (!boardsAtOwn && fs::symlink_status(work).type() != fs::file_type::not_found) {
      swap();  // and back
    }
    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(run.standardOutput, "Runtime error 005 at 0004:00EA.\r\n");
    EXPECT_EQ(ReadFile(board.mwork / "M0012.PTR"), old);
    EXPECT_EQ(ReadFile(board.mwork / "M0012.BKT"), "previous");
    EXPECT_EQ(fs::is_symlink(own), c.symbolicLink);
    EXPECT_EQ(ReadFile(own), "the board's own");
    EXPECT_EQ(ReadFile(dir / "elsewhere"), "the board's own");
    EXPECT_FALSE(fs::exists(board.mwork / "M0012.OBK"));
  }
}

}  // namespace
