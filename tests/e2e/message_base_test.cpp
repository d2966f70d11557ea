// End to end: the real binary on real conference files, every file compared byte for byte.
// These cases hold on every host; the POSIX-only ones are in posix_host_test.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/conference_test.h"
#include "support/conference_holder.h"
#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

struct FlagCase {
  const char* flag;
  std::size_t offset;
  const char* name;
};

const FlagCase kFlags[] = {
    {"P", kPrivate, "P"},  {"E", kEcho, "E"},      {"D", kDelete, "D"},
    {"R", kReceived, "R"}, {"N", kPermanent, "N"},
};

// ## Every record: set, clear and toggle each of the five flags. Only the two bytes of the
// ## selected field may change; a toggle turns any non-zero value (7, -1) into 0.
TEST_F(ConferenceTest, ChangesTheSelectedFlagOnEveryRecord) {
  const std::int16_t before[] = {0, 1, 0, 7, -1};
  struct StatusCase {
    int status;
    std::int16_t after[5];
    const char* ending;
  };
  const StatusCase statuses[] = {
      {0, {0, 0, 0, 0, 0}, "set to OFF"},
      {1, {1, 1, 1, 1, 1}, "set to ON"},
      {2, {1, 0, 1, 0, 0}, "toggled."},
  };
  for (const FlagCase& flag : kFlags) {
    for (const StatusCase& status : statuses) {
      SCOPED_TRACE(std::string(flag.name) + " status " + std::to_string(status.status));
      fs::remove_all(board_.mwork);
      fs::create_directories(board_.mwork);
      std::string records = MakeRecords({1, 2, 3, 4, 5});
      std::string expected = records;
      for (std::size_t i = 0; i < 5; ++i) {
        SetField16(records, i, flag.offset, before[i]);
        SetField16(expected, i, flag.offset, status.after[i]);
      }
      Put("M0012.PTR", records);

      BinaryRun run = Zap(Switches(flag.flag, status.status));
      EXPECT_EQ(run.status, 6);
      EXPECT_EQ(run.console,
                Completed(std::string("The ") + flag.name +
                              " message flag in conference 12 are now " + status.ending,
                          true));
      EXPECT_EQ(run.standardOutput, "");
      EXPECT_EQ(Read("M0012.PTR"), expected);
      EXPECT_EQ(Read("M0012.BKT"), records);
      EXPECT_EQ(Files(), (Names{"M0012.BKT", "M0012.PTR"}));
    }
  }
}

struct MessageCase {
  const char* name;
  std::vector<std::int32_t> numbers;
  std::int32_t message;
  int changed;  // the index of the record that changes; -1: none carries the number
};

// ## A single message: the first record, in file order, that carries the number changes,
// ## and no other; a number that no record carries ends with 8 and changes nothing.
TEST_F(ConferenceTest, ChangesOnlyTheFirstRecordCarryingTheMessageNumber) {
  const MessageCase cases[] = {
      {"in order", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5, 4},
      {"after a gap", {1, 2, 3, 4, 7, 8}, 7, 4},
      {"inside a gap", {1, 2, 3, 4, 7, 8}, 5, -1},
      {"duplicates: the first one", {4, 5, 4, 5}, 5, 1},
      {"predecessor far away", {4, 9, 4, 5}, 5, 3},
      {"message 1 after message 0", {0, 1, 2}, 1, 1},
      {"the first record", {5, 6, 7}, 5, 0},
      {"the last record", {1, 2, 3, 4}, 4, 3},
      {"beyond the last number", {1, 2, 3, 4}, 5, -1},
      {"far beyond", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 50, -1},
      {"the highest number", {2147483646, 2147483647}, 2147483647, 1},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(board_.mwork);
    fs::create_directories(board_.mwork);
    std::string records = MakeRecords(c.numbers);
    std::string previousBackup = MakeRecords({77});
    Put("M0012.PTR", records);
    Put("M0012.BKT", previousBackup);

    BinaryRun run = Zap(Switches("D", 1, c.message));
    std::string number = std::to_string(c.message);
    if (c.changed < 0) {
      EXPECT_EQ(run.status, 8);
      EXPECT_EQ(run.console,
                kBanner + kBell + "Error: Message number not found - " + number + "\r\n\r\n");
      EXPECT_EQ(Read("M0012.PTR"), records);
      EXPECT_EQ(Read("M0012.BKT"), previousBackup);
      EXPECT_EQ(Files(), (Names{"M0012.BKT", "M0012.PTR"}));
    } else {
      std::string expected = records;
      SetField16(expected, static_cast<std::size_t>(c.changed), kDelete, 1);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.console, Completed("The D message flag in conference 12 for message " + number +
                                       " is now set to ON"));
      EXPECT_EQ(Read("M0012.PTR"), expected);
      EXPECT_EQ(Read("M0012.BKT"), records);
      EXPECT_EQ(Files(), (Names{"M0012.BKT", "M0012.PTR"}));
    }
    EXPECT_EQ(run.standardOutput, "");
  }
}

// ## Files larger than one block of the pass: the target and the partial record can stand in
// ## any block.
TEST_F(ConferenceTest, StreamsFilesOfManyBlocks) {
  std::vector<std::int32_t> numbers;
  for (std::int32_t n = 1; n <= 15000; ++n) {  // three blocks of the pass
    numbers.push_back(n);
  }
  std::string records = MakeRecords(numbers);
  Put("M0012.PTR", records);
  BinaryRun run = Zap(Switches("R", 2, 10000));
  std::string expected = records;
  SetField16(expected, 9999, kReceived, Field16(records, 9999, kReceived) == 0 ? 1 : 0);
  EXPECT_EQ(run.status, 6);
  EXPECT_EQ(Read("M0012.PTR"), expected);

  Put("M0012.PTR", records + "123");
  run = Zap(Switches("R", 1, 0));
  EXPECT_EQ(run.status, 100);
  EXPECT_EQ(run.standardOutput, Stop("100", "0003:01D8"));
  std::string allSet = records;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    SetField16(allSet, i, kReceived, 1);
  }
  EXPECT_EQ(Read("M0012.TGL"), allSet);
}

// ## A set writes the blocks that hold a change; where the file system shares extents the
// ## others are shared with the old pointer file, and every byte still comes out the same.
TEST_F(ConferenceTest, ASetOverManyBlocksChangesOnlyWhatDiffers) {
  std::vector<std::int32_t> numbers;
  for (std::int32_t n = 1; n <= static_cast<std::int32_t>(PassBlockStart(2) + 100); ++n) {
    numbers.push_back(n);
  }
  std::string records = MakeRecords(numbers);
  std::string allSet = records;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // Only the second block holds records without the flag, one of them stored as 7.
    bool second = PassBlockOf(i) == 1;
    SetField16(records, i, kReceived, static_cast<std::int16_t>(!second || i % 5 == 0 ? 1 : 0));
    if (i == PassBlockStart(1) + 1) {
      SetField16(records, i, kReceived, 7);
    }
    SetField16(allSet, i, kReceived, 1);
  }
  Put("M0012.PTR", records);
  BinaryRun run = Zap(Switches("R", 1));
  EXPECT_EQ(run.status, 6);
  EXPECT_EQ(run.console, Completed("The R message flag in conference 12 are now set to ON", true));
  EXPECT_EQ(Read("M0012.PTR"), allSet);
  EXPECT_EQ(Read("M0012.BKT"), records);

  // Nothing left to change: every block is shared.
  run = Zap(Switches("R", 1));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Read("M0012.PTR"), allSet);
  EXPECT_EQ(Read("M0012.BKT"), allSet);

  // A partial record after the last block, which needs no change: the work file keeps the
  // whole records only.
  Put("M0012.PTR", records + "123");
  run = Zap(Switches("R", 1));
  EXPECT_EQ(run.status, 100);
  EXPECT_EQ(run.standardOutput, Stop("100", "0003:01D8"));
  EXPECT_EQ(Read("M0012.TGL"), allSet);
  EXPECT_EQ(Read("M0012.PTR"), records + "123");
}

TEST_F(ConferenceTest, AnEmptyPointerFileSucceedsForEveryMessageOnly) {
  Put("M0012.PTR", "");
  BinaryRun run = Zap(Switches("P", 2));
  EXPECT_EQ(run.status, 6);
  EXPECT_EQ(run.console, Completed("The P message flag in conference 12 are now toggled.", true));
  EXPECT_EQ(Read("M0012.PTR"), "");
  EXPECT_EQ(Files(), (Names{"M0012.BKT", "M0012.PTR"}));

  run = Zap(Switches("P", 2, 3));
  EXPECT_EQ(run.status, 8);
  EXPECT_EQ(run.console, kBanner + kBell + "Error: Message number not found - 3\r\n\r\n");
  EXPECT_EQ(Files(), (Names{"M0012.BKT", "M0012.PTR"}));
}

// ## A partial last record stops the run with 100 on every path, after every whole record
// ## has reached the work file; the pointer file and the backup are untouched.
TEST_F(ConferenceTest, APartialLastRecordStopsWith100) {
  struct PartialCase {
    const char* name;
    long message;
  };
  const PartialCase cases[] = {{"every message", 0}, {"a message", 1}, {"a missing message", 9}};
  for (const PartialCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string records = MakeRecords({1, 2});
    std::string stored = records + std::string(10, 'x');
    Put("M0012.PTR", stored);
    Put("M0012.BKT", "old backup");
    BinaryRun run = Zap(Switches("P", 1, c.message));
    std::string expected = records;
    SetField16(expected, 0, kPrivate, 1);
    if (c.message == 0) {
      SetField16(expected, 1, kPrivate, 1);
    } else if (c.message != 1) {
      expected = records;
    }
    EXPECT_EQ(run.status, 100);
    EXPECT_EQ(run.console, kBanner);
    EXPECT_EQ(run.standardOutput, Stop("100", "0003:01D8"));
    EXPECT_EQ(Read("M0012.TGL"), expected);
    EXPECT_EQ(Read("M0012.PTR"), stored);
    EXPECT_EQ(Read("M0012.BKT"), "old backup");
  }
}

// ## The pointer file is refused with status 2 and its name as built, whatever keeps it from
// ## opening for reading and writing; no work file is created.
TEST_F(ConferenceTest, RefusesAPointerFileThatCannotBeOpened) {
  const std::string refusal =
      kBanner + kBell +
      "Error: Unable to open conference pointer file - BBS\\MWORK\\M0012.PTR\r\n\r\n";
  struct OpenCase {
    const char* name;
    void (*prepare)(const fs::path& mwork);
  };
  const OpenCase cases[] = {
      {"missing file", [](const fs::path&) {}},
      {"missing MWORK directory", [](const fs::path& mwork) { fs::remove_all(mwork); }},
      {"read-only file",
       [](const fs::path& mwork) {
         WriteFile(mwork / "M0012.PTR", MakeRecords({1}));
         MakeReadOnly(mwork / "M0012.PTR");
       }},
      {"a directory", [](const fs::path& mwork) { fs::create_directory(mwork / "M0012.PTR"); }},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(board_.mwork);
    fs::create_directories(board_.mwork);
    c.prepare(board_.mwork);
    Names before = fs::exists(board_.mwork) ? Files() : Names{};
    BinaryRun run = Zap(Switches("P", 1));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.console, refusal);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(fs::exists(board_.mwork) ? Files() : Names{}, before);
  }
}

TEST_F(ConferenceTest, AReadOnlyWorkFileInTheWayStopsWith005) {
  std::string records = MakeRecords({1, 2, 3});
  Put("M0012.PTR", records);
  Put("M0012.TGL", "stale");
  MakeReadOnly(File("M0012.TGL"));
  BinaryRun run = Zap(Switches("P", 1));
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.console, kBanner);
  EXPECT_EQ(run.standardOutput, Stop("005", "0003:0129"));
  EXPECT_EQ(Read("M0012.PTR"), records);
  EXPECT_EQ(Read("M0012.TGL"), "stale");
  EXPECT_EQ(Files(), (Names{"M0012.PTR", "M0012.TGL"}));
}

// ## A work file left by an earlier run gives way to the new records, whatever its size.
TEST_F(ConferenceTest, AStaleWorkFileGivesWayToTheNewRecords) {
  std::vector<std::int32_t> numbers;
  for (std::int32_t n = 1; n <= 40; ++n) {  // more than one cluster of a FAT volume
    numbers.push_back(n);
  }
  std::string records = MakeRecords(numbers);
  Put("M0012.PTR", records);
  Put("M0012.BKT", "old");
  Put("m0012.tgl", std::string(10000, 'z'));
  BinaryRun run = Zap(Switches("E", 1));
  std::string expected = records;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    SetField16(expected, i, kEcho, 1);
  }
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Read("M0012.PTR"), expected);
  EXPECT_EQ(Read("M0012.BKT"), records);
  EXPECT_EQ(Files(), (Names{"M0012.BKT", "M0012.PTR"}));
}

// ## A work name that is a second name of the pointer file (a hard link, as a run killed while
// ## it gave the pointer name back leaves one) goes first: the pointer name still holds the
// ## file, and the run completes. Names cut at 255 characters so that they are one name stop
// ## with 005 and keep the pointer file (NamesCutToOneNameNeverEmptyThePointerFile).
TEST_F(ConferenceTest, AWorkNameThatIsThePointerFilesSecondNameGoes) {
  std::string records = MakeRecords({1, 2, 3});
  Put("M0012.PTR", records);
  Put("M0012.BKT", "old");
  fs::create_hard_link(File("M0012.PTR"), File("M0012.TGL"));
  BinaryRun run = Zap(Switches("P", 1));
#ifdef _WIN32
  // The host tells no file's identity, so no name is taken for a second name: the work name
  // is never emptied, and the run stops.
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.console, kBanner);
  EXPECT_EQ(run.standardOutput, Stop("005", "0003:0129"));
  EXPECT_EQ(Read("M0012.PTR"), records);
#else
  std::string expected = records;
  for (std::size_t i = 0; i < 3; ++i) {
    SetField16(expected, i, kPrivate, 1);
  }
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, Completed("The P message flag in conference 12 are now set to ON"));
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(Read("M0012.PTR"), expected);
  EXPECT_EQ(Read("M0012.BKT"), records);
  EXPECT_EQ(Files(), (Names{"M0012.BKT", "M0012.PTR"}));
#endif
}

// ## Across runs the files move one way: pointer to backup, work file to pointer.
TEST_F(ConferenceTest, ASecondRunKeepsThePreviousPointerFileAsTheBackup) {
  std::string records = MakeRecords({1, 2, 3});
  SetField16(records, 0, kPrivate, 0);
  SetField16(records, 1, kPrivate, 1);
  SetField16(records, 2, kPrivate, 0);
  Put("M0012.PTR", records);
  BinaryRun first = Zap(Switches("P", 2));
  EXPECT_EQ(first.status, 6);
  EXPECT_EQ(first.console, Completed("The P message flag in conference 12 are now toggled.", true));
  std::string afterFirst = Read("M0012.PTR");
  EXPECT_NE(afterFirst, records);
  EXPECT_EQ(Read("M0012.BKT"), records);

  BinaryRun second = Zap(Switches("P", 2));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.console, Completed("The P message flag in conference 12 are now toggled."));
  EXPECT_EQ(second.standardOutput, "");
  EXPECT_EQ(Read("M0012.PTR"), records);  // toggled twice
  EXPECT_EQ(Read("M0012.BKT"), afterFirst);
  EXPECT_EQ(Files(), (Names{"M0012.BKT", "M0012.PTR"}));
}

// A backup that may not be deleted: the warning, then the backup name is taken, so the stop.
TEST_F(ConferenceTest, AReadOnlyBackupWarnsThenStopsWith005) {
  std::string records = MakeRecords({1, 2, 3});
  Put("M0012.PTR", records);
  Put("M0012.BKT", "old backup");
  MakeReadOnly(File("M0012.BKT"));
  BinaryRun run = Zap(Switches("P", 1));
  std::string expected = records;
  for (std::size_t i = 0; i < 3; ++i) {
    SetField16(expected, i, kPrivate, 1);
  }
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.console, kBanner + kBackupWarning);
  EXPECT_EQ(run.standardOutput, Stop("005", "0004:00B5"));
  EXPECT_EQ(Read("M0012.PTR"), records);
  EXPECT_EQ(Read("M0012.BKT"), "old backup");
  EXPECT_EQ(Read("M0012.TGL"), expected);
}

TEST_F(ConferenceTest, AnAbsoluteMainDirectoryIsFoundThroughItsUpperCasedName) {
  Put("M0345.PTR", MakeRecords({1}));
  BinaryRun run =
      RunZapmarkBinary({"/D:" + board_.directory.string(), "/C:345", "/M:0", "/F:P", "/S:1"});
  EXPECT_EQ(run.status, 6);
  EXPECT_EQ(Files(), (Names{"M0345.BKT", "M0345.PTR"}));
}

// ## A second run waits for the conference while another holds it, then does its job: the
// ## real binary against a hold taken as a run takes it, on every host.
TEST_F(ConferenceTest, ARunWaitsWhileAnotherHoldsTheConferenceThenCompletes) {
  std::string records = MakeRecords({1, 2});
  Put("M0012.PTR", records);
  Put("M0012.BKT", "old");
  ConferenceHolder other(File("M0012.PTR"));
  std::thread letGo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    other.LetGo();
  });
  BinaryRun run = Zap(Switches("P", 1));
  letGo.join();
  std::string expected = records;
  SetField16(expected, 0, kPrivate, 1);
  SetField16(expected, 1, kPrivate, 1);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, kBanner + "Conference 12 is in use; waiting up to 30 seconds.\r\n" +
                             Report("The P message flag in conference 12 are now set to ON") +
                             kClosing);
  EXPECT_EQ(Read("M0012.PTR"), expected);
  EXPECT_EQ(Read("M0012.BKT"), records);
  EXPECT_EQ(Files(), (Names{"M0012.BKT", "M0012.PTR"}));
}

}  // namespace
