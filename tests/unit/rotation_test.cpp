// The rotation on file systems without links, or without links and an atomic exchange: the
// result, and the failure for a backup name that is taken, are the same as with links. And
// where a break during the pass takes effect.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "app/zapmark.h"
#include "host/posix/files.h"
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

// Conference 7 with two records whose private flag /S:1 sets, and possibly an old backup.
struct Conference7 {
  explicit Conference7(bool withBackup, mode_t backupMode = 0644) {
    SetField16(expected, 0, kPrivate, 1);
    SetField16(expected, 1, kPrivate, 1);
    WriteFile(board.mwork / "M0007.PTR", records);
    if (withBackup) {
      WriteFile(board.mwork / "M0007.BKT", "old backup");
      ::chmod((board.mwork / "M0007.BKT").c_str(), backupMode);
    }
  }
  std::vector<std::string> Switches() const {
    return {"/D:" + board.directory.string(), "/C:7", "/M:0", "/F:P", "/S:1"};
  }
  std::string Read(const std::string& name) const { return ReadFile(board.mwork / name); }
  Names Files() const { return ListDirectory(board.mwork); }

  TempDir dir;
  Board board{dir.path()};
  std::string records = MakeRecords({1, 2});
  std::string expected = records;
};

InProcessRun RunWith(const Scheme& scheme, const Conference7& conference) {
  host::PosixFileSystem real;
  FaultyFiles files(real);
  files.linksUnsupported = scheme.linksUnsupported;
  files.exchangeUnsupported = scheme.exchangeUnsupported;
  InProcessRun run = RunInProcess(conference.Switches(), files);
  files.CloseAllOpen();
  return run;
}

TEST(RotationTest, EverySchemeKeepsTheOldRecordsAsTheBackup) {
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    Conference7 conference(true);
    InProcessRun run = RunWith(scheme, conference);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.console, Completed("The P message flag in conference 7 are now set to ON"));
    EXPECT_EQ(conference.Read("M0007.PTR"), conference.expected);
    EXPECT_EQ(conference.Read("M0007.BKT"), conference.records);
    EXPECT_EQ(conference.Files(), (Names{"M0007.BKT", "M0007.PTR"}));
  }
}

TEST(RotationTest, EverySchemeStopsWith005ForATakenBackupName) {
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    Conference7 conference(true, 0444);
    InProcessRun run = RunWith(scheme, conference);
    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(run.console, kBanner + kBackupWarning);
    EXPECT_EQ(run.standardOutput, "Runtime error 005 at 0004:00B5.\r\n");
    EXPECT_EQ(conference.Read("M0007.PTR"), conference.records);
    EXPECT_EQ(conference.Read("M0007.BKT"), "old backup");
    EXPECT_EQ(conference.Files(), (Names{"M0007.BKT", "M0007.PTR", "M0007.TGL"}));
  }
}

// ## An update that an exception leaves before its commit (no stop of the run's, so no undo of
// ## the run's runs) rolls back by itself: the previous backup, set aside, takes its name back.
TEST(RotationTest, AnExceptionAfterTheBackupWasSetAsideGivesItItsNameBack) {
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    Conference7 conference(true);
    host::PosixFileSystem real;
    FaultyFiles files(real);
    files.linksUnsupported = scheme.linksUnsupported;
    files.exchangeUnsupported = scheme.exchangeUnsupported;
    bool setAside = false;
    bool thrown = false;
    files.onCall = [&](FileOperation operation) {
      if (setAside && !thrown) {
        thrown = true;
        throw std::runtime_error("out of the run");
      }
      setAside = setAside || operation == FileOperation::kSetAside;
    };
    EXPECT_THROW(RunInProcess(conference.Switches(), files), std::runtime_error);
    files.CloseAllOpen();
    EXPECT_TRUE(thrown);
    EXPECT_EQ(conference.Read("M0007.PTR"), conference.records);
    EXPECT_EQ(conference.Read("M0007.BKT"), "old backup");
    EXPECT_EQ(conference.Files(), (Names{"M0007.BKT", "M0007.PTR", "M0007.TGL"}));
  }
}

// ## A run that stops after the backup was set aside gives it its name back once, at the stop:
// ## the update's end asks for no second rename of a name the run no longer holds.
TEST(RotationTest, AStopAfterTheBackupWasSetAsideGivesItItsNameBackOnce) {
  struct AsideRenames final : SeamObserver {
    void Before(const SeamCall& call) override {
      if (call.operation != FileOperation::kRename) {
        return;
      }
      if (aside.empty() && call.newName != "M0007.BKT" && call.name == "M0007.BKT") {
        aside = call.newName;  // the set-aside
      } else if (!aside.empty() && call.name == aside) {
        ++back;
      }
    }
    void After(const SeamCall& /*call*/, bool /*succeeded*/) override {}
    std::string aside;
    int back = 0;
  };
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    std::vector<FileOperation> calls;
    {
      Conference7 clean(true);
      host::PosixFileSystem real;
      FaultyFiles files(real);
      files.linksUnsupported = scheme.linksUnsupported;
      files.exchangeUnsupported = scheme.exchangeUnsupported;
      ASSERT_EQ(RunInProcess(clean.Switches(), files).status, 0);
      calls = files.calls();
    }
    auto setAside = std::find(calls.begin(), calls.end(), FileOperation::kSetAside);
    ASSERT_NE(setAside, calls.end());
    Conference7 conference(true);
    host::PosixFileSystem real;
    FaultyFiles files(real);
    files.linksUnsupported = scheme.linksUnsupported;
    files.exchangeUnsupported = scheme.exchangeUnsupported;
    AsideRenames renames;
    files.observer = &renames;
    // The call just after the set-aside fails: the run stops there.
    files.FailCall(static_cast<int>(setAside - calls.begin()) + 2, FaultClass::kIoError);
    InProcessRun run = RunInProcess(conference.Switches(), files);
    files.CloseAllOpen();
    EXPECT_TRUE(files.faultHit());
    EXPECT_FALSE(run.standardOutput.empty()) << "the run did not stop";
    EXPECT_FALSE(renames.aside.empty());
    EXPECT_EQ(renames.back, 1) << "the set-aside backup was renamed back more than once";
    EXPECT_EQ(conference.Read("M0007.PTR"), conference.records);
    EXPECT_EQ(conference.Read("M0007.BKT"), "old backup");
  }
}

// ## Where the host renames open files by their handles, the publish is chosen in one place:
// ## the replace of an open file where the system allows it, so that the pointer name never
// ## lacks a file; where it refuses (the seam refuses it here), the two renames, with the same
// ## result. Played over POSIX names, so that the replace that Wine cannot do is run as well.
TEST(RotationTest, TheReplaceOfAnOpenFileIsTriedFirstAndTheTwoRenamesWhereItIsRefused) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the replace refused" : "the replace allowed");
    Conference7 conference(true);
    host::PosixFileSystem real;
    FaultyFiles files(real);
    files.playsOpenRenames = true;
    files.replaceUnsupported = refused;
    bool publishing = false;
    std::vector<bool> pointerThere;  // at each rename from the set-aside on, and after the last
    files.onCall = [&](FileOperation operation) {
      publishing = publishing || operation == FileOperation::kSetAside;
      if (publishing &&
          (operation == FileOperation::kRename || operation == FileOperation::kSync)) {
        pointerThere.push_back(std::filesystem::exists(conference.board.mwork / "M0007.PTR"));
      }
    };
    InProcessRun run = RunInProcess(conference.Switches(), files);
    files.CloseAllOpen();
    EXPECT_EQ(run.status, 0) << run.console << run.standardOutput;
    EXPECT_EQ(conference.Read("M0007.PTR"), conference.expected);
    EXPECT_EQ(conference.Read("M0007.BKT"), conference.records);
    EXPECT_EQ(conference.Files(), (Names{"M0007.BKT", "M0007.PTR"}));
    // Allowed: the replace alone, the name borne throughout; refused: the replace, then the
    // old records' rename and the new ones' onto a name that no file bears meanwhile.
    EXPECT_EQ(pointerThere, refused ? (std::vector<bool>{true, true, false, true})
                                    : (std::vector<bool>{true, true}));
  }
}

// ## A break during the pass is acted on at the next console write: after the rotation when
// ## the old backup was deleted, at the warning's bell line (before the rotation) when not.
TEST(UserBreakTest, ABreakDuringThePassTakesEffectAtTheNextWrite) {
  for (bool withBackup : {true, false}) {
    SCOPED_TRACE(withBackup ? "with a backup" : "without a backup");
    Conference7 conference(withBackup);
    host::PosixFileSystem real;
    FaultyFiles files(real);
    FakeTerminal terminal;
    files.onCall = [&](FileOperation operation) {
      if (operation == FileOperation::kReadAt) {
        terminal.breakAfterWrites = 0;  // Ctrl-C pressed while the pass reads
      }
    };
    host::SteadyClock clock;
    int status = RunInProcess(conference.Switches(), files, clock, terminal).status;
    files.CloseAllOpen();
    EXPECT_EQ(status, 255);
    EXPECT_EQ(terminal.standardOutput, "");
    if (withBackup) {
      EXPECT_EQ(terminal.console, kBanner + "\r\n^C\r\n");
      EXPECT_EQ(conference.Read("M0007.PTR"), conference.expected);
      EXPECT_EQ(conference.Read("M0007.BKT"), conference.records);
      EXPECT_EQ(conference.Files(), (Names{"M0007.BKT", "M0007.PTR"}));
    } else {
      EXPECT_EQ(terminal.console, kBanner + "\a\r\n^C\r\n");
      EXPECT_EQ(conference.Read("M0007.PTR"), conference.records);
      EXPECT_EQ(conference.Read("M0007.TGL"), conference.expected);
      EXPECT_EQ(conference.Files(), (Names{"M0007.PTR", "M0007.TGL"}));
    }
  }
}

}  // namespace
