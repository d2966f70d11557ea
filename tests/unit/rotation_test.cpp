// The rotation on file systems without links, or without links and an atomic exchange: the
// result, and the failure for a backup name that is taken, are the same as with links.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/posix_files.h"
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
