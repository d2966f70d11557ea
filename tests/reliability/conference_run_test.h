// The fixture of the in-process conference tests: conference 12 with a pointer file and a
// backup, run through a file seam that can be made to act mid-run, on a clock of the test's
// own so that a wait runs its whole course at once.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/native.h"
#include "support/fake_terminal.h"
#include "support/faulty_files.h"
#include "support/in_process.h"
#include "support/manual_clock.h"
#include "support/message_base.h"
#include "support/temp_dir.h"

namespace testing_support {

inline const std::string kSetSentence = "The P message flag in conference 12 are now set to ON";

class ConferenceRunTest : public ::testing::Test {
 protected:
  ConferenceRunTest() {
    WriteFile(File("M0012.PTR"), old_);
    WriteFile(File("M0012.BKT"), previous_);
  }
  std::filesystem::path File(const std::string& name) const { return board_.mwork / name; }
  std::string Read(const std::string& name) const { return ReadFile(File(name)); }
  // Sets P on every message of conference 12.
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
  host::NativeFileSystem real_;
  FaultyFiles files_{real_};
  ManualClock clock_;
  FakeTerminal terminal_;
};

}  // namespace testing_support
