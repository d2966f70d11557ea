// The rotation on file systems without links, or without links and an atomic exchange: the
// result, and the failure for a backup name that is taken, are the same as with links.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/zapmark.h"
#include "host/posix_files.h"
#include "support/fake_terminal.h"
#include "support/faulty_files.h"
#include "support/in_process.h"
#include "support/message_base.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
using Names = std::vector<std::string>;

struct Scheme {
  const char* name;
  bool linksUnsupported;
  bool exchangeUnsupported;
};

const Scheme kSchemes[] = {
    {"links", false, false},
    {"exchange", true, false},
    {"two renames", true, true},
};

std::vector<std::string> Switches(const Board& board) {
  return {"/D:" + board.directory.string(), "/C:7", "/M:0", "/F:P", "/S:1"};
}

TEST(RotationTest, EverySchemeKeepsTheOldRecordsAsTheBackup) {
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    TempDir dir;
    Board board(dir.path());
    std::string records = MakeRecords({1, 2});
    std::string expected = records;
    SetField16(expected, 0, kPrivate, 1);
    SetField16(expected, 1, kPrivate, 1);
    WriteFile(board.mwork / "M0007.PTR", records);
    WriteFile(board.mwork / "M0007.BKT", "old backup");

    host::PosixFileSystem real;
    FaultyFiles files(real);
    files.linksUnsupported = scheme.linksUnsupported;
    files.exchangeUnsupported = scheme.exchangeUnsupported;
    InProcessRun run = RunInProcess(Switches(board), files);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.console, Completed("The P message flag in conference 7 are now set to ON"));
    EXPECT_EQ(ReadFile(board.mwork / "M0007.PTR"), expected);
    EXPECT_EQ(ReadFile(board.mwork / "M0007.BKT"), records);
    EXPECT_EQ(ListDirectory(board.mwork), (Names{"M0007.BKT", "M0007.PTR"}));
  }
}

TEST(RotationTest, EverySchemeStopsWith005ForATakenBackupName) {
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    TempDir dir;
    Board board(dir.path());
    std::string records = MakeRecords({1, 2});
    WriteFile(board.mwork / "M0007.PTR", records);
    WriteFile(board.mwork / "M0007.BKT", "old backup");
    ::chmod((board.mwork / "M0007.BKT").c_str(), 0444);

    host::PosixFileSystem real;
    FaultyFiles files(real);
    files.linksUnsupported = scheme.linksUnsupported;
    files.exchangeUnsupported = scheme.exchangeUnsupported;
    InProcessRun run = RunInProcess(Switches(board), files);
    files.CloseAllOpen();
    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(run.console, kBanner + kBackupWarning);
    EXPECT_EQ(run.standardOutput, "Runtime error 005 at 0004:00B5.\r\n");
    EXPECT_EQ(ReadFile(board.mwork / "M0007.PTR"), records);
    EXPECT_EQ(ReadFile(board.mwork / "M0007.BKT"), "old backup");
    EXPECT_EQ(ListDirectory(board.mwork), (Names{"M0007.BKT", "M0007.PTR", "M0007.TGL"}));
  }
}

}  // namespace

namespace {

// ## A break during the pass is acted on at the next console write: after the rotation when
// ## the old backup was deleted, at the warning's bell line (before the rotation) when not.
TEST(UserBreakTest, ABreakDuringThePassTakesEffectAtTheNextWrite) {
  for (bool withBackup : {true, false}) {
    SCOPED_TRACE(withBackup ? "with a backup" : "without a backup");
    TempDir dir;
    Board board(dir.path());
    std::string records = MakeRecords({1, 2});
    std::string expected = records;
    SetField16(expected, 0, kPrivate, 1);
    SetField16(expected, 1, kPrivate, 1);
    WriteFile(board.mwork / "M0007.PTR", records);
    if (withBackup) {
      WriteFile(board.mwork / "M0007.BKT", "old backup");
    }

    host::PosixFileSystem real;
    FaultyFiles files(real);
    FakeTerminal terminal;
    files.onCall = [&](FileOperation operation) {
      if (operation == FileOperation::kRead) {
        terminal.breakAfterWrites = 0;  // Ctrl-C pressed while the pass reads
      }
    };
    int status = -1;
    try {
      app::RunZapmark(Switches(board), terminal, files);
    } catch (const RunEnded& ended) {
      status = ended.status;
    }
    files.CloseAllOpen();
    EXPECT_EQ(status, 255);
    EXPECT_EQ(terminal.standardOutput, "");
    if (withBackup) {
      EXPECT_EQ(terminal.console, kBanner + "\r\n^C\r\n");
      EXPECT_EQ(ReadFile(board.mwork / "M0007.PTR"), expected);
      EXPECT_EQ(ReadFile(board.mwork / "M0007.BKT"), records);
      EXPECT_EQ(ListDirectory(board.mwork), (Names{"M0007.BKT", "M0007.PTR"}));
    } else {
      EXPECT_EQ(terminal.console, kBanner + "\a\r\n^C\r\n");
      EXPECT_EQ(ReadFile(board.mwork / "M0007.PTR"), records);
      EXPECT_EQ(ReadFile(board.mwork / "M0007.TGL"), expected);
      EXPECT_EQ(ListDirectory(board.mwork), (Names{"M0007.PTR", "M0007.TGL"}));
    }
  }
}

}  // namespace
