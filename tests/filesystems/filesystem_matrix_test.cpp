// ## Every file system a board lives on, each made in an image file and mounted as root: the
// ## end-to-end conference cases on it, a run of runs whose files are read again after a
// ## remount, what the file system holds of a pointer file, and, on FAT, the crash test.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/conference_test.h"
#include "filesystems/volume.h"
#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// What a file system holds of a pointer file, as the README's table states it.
struct Holds {
  const char* publish;  // how the new pointer file takes the name
  bool readOnly;        // the read-only attribute
  bool mode;            // the permission bits
  bool owner;           // the owner and group
  bool flock;           // one run at a time
  bool lease;           // a board's write during the pass is seen at once
  bool clones;          // files share extents: the work file shares what does not change
};

const std::map<std::string, Holds> kHolds = {
    {"ext4", {"link, exchange", true, true, true, true, true, false}},
    {"xfs", {"link, exchange", true, true, true, true, true, true}},
    {"btrfs", {"link, exchange", true, true, true, true, true, true}},
    {"tmpfs", {"link, exchange", true, true, true, true, true, false}},
    {"overlay", {"link, exchange", true, true, true, true, true, false}},
    {"fat32", {"two renames", false, false, false, true, true, false}},
    {"exfat", {"two renames", false, false, false, true, true, false}},
    {"ntfs", {"link, rename", false, false, false, true, true, false}},
};

std::string Yes(bool value) {
  return value ? "yes" : "no";
}

// Mounting needs root; CI runs as root and must never skip.
std::string WhyNot(const FileSystemKind& kind) {
  if (::geteuid() != 0) {
    return "needs root to mount file systems";
  }
  std::vector<std::string> missing = MissingPrograms(kind);
  if (!missing.empty()) {
    std::string text = "this machine lacks";
    for (const std::string& program : missing) {
      text += " " + program;
    }
    return text;
  }
  return {};
}

// Skips the test, saying why, where the kind cannot be mounted here; where the whole matrix
// must run (.ci/run sets ZAPMARK_REQUIRE_MATRIX, and any CI sets CI), fails it instead.
void RequireMountable(const FileSystemKind& kind) {
  std::string why = WhyNot(kind);
  if (why.empty()) {
    return;
  }
  if (std::getenv("ZAPMARK_REQUIRE_MATRIX") != nullptr || std::getenv("CI") != nullptr) {
    FAIL() << kind.name << ": " << why << " (the whole matrix must run here)";
  }
  GTEST_SKIP() << kind.name << " skipped: " << why;
}

class FileSystemMatrixTest : public ::testing::TestWithParam<FileSystemKind> {
 protected:
  void SetUp() override {
    RequireMountable(GetParam());
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    volume_ = std::make_unique<Volume>(GetParam());
  }

  std::unique_ptr<Volume> volume_;
};

// ## The end-to-end conference cases, their temporary directories on the volume; those that
// ## need what the file system cannot hold are left out by name, each with its reason.
TEST_P(FileSystemMatrixTest, TheConferenceCasesPass) {
  std::string filter = "ConferenceTest.*:PosixHostTest.*:SparseFileTest.*:ZapmarkListTest.*";
  std::string reasons;
  for (const auto& [name, reason] : GetParam().leftOut) {
    filter += (filter.find('-') == std::string::npos ? "-" : ":") + name;
    reasons += "\n    left out: " + name + " (" + reason + ")";
  }
  BinaryRun run = RunBinary(ZAPMARK_E2E_BINARY, {"--gtest_filter=" + filter, "--gtest_brief=1"},
                            {.environment = {{"TMPDIR", volume_->root().string()}}});
  EXPECT_EQ(run.status, 0) << run.standardOutput << run.console;
  std::smatch passed;
  std::string summary = "no summary";
  if (std::regex_search(run.standardOutput, passed, std::regex(R"(\[  PASSED  \] (\d+) test)"))) {
    summary = passed[1].str() + " cases passed";
  }
  std::cout << GetParam().name << ": " << summary << ", " << GetParam().leftOut.size()
            << " left out" << reasons << "\n";
}

// ## Runs one after another on one conference, every file compared after each run and again
// ## after the volume is unmounted and mounted: first and second runs, a single message, an
// ## absent message, a stale work file and a partial last record.
TEST_P(FileSystemMatrixTest, RunsKeepTheirFilesAcrossARemount) {
  fs::path mwork = volume_->root() / "bbs" / "MWORK";
  fs::create_directories(mwork);
  auto put = [&](const std::string& name, const std::string& bytes) {
    fs::remove(mwork / name);
    WriteFile(mwork / name, bytes);
  };
  auto expectFiles = [&](const Files& expected, const std::string& when) {
    Files found;
    for (const std::string& name : ListDirectory(mwork)) {
      found[name] = ReadFile(mwork / name);
    }
    EXPECT_TRUE(found == expected) << when;
  };
  auto zap = [&](const std::vector<std::string>& switches) {
    return RunZapmarkBinary(switches, {.workingDirectory = volume_->root()});
  };
  auto every = [](std::string records, std::size_t field, std::int16_t value) {
    for (std::size_t i = 0; i < records.size() / kRecord; ++i) {
      SetField16(records, i, field, value);
    }
    return records;
  };

  std::vector<std::int32_t> numbers;
  for (std::int32_t n = 1; n <= 40; ++n) {  // more than one cluster of a FAT volume
    numbers.push_back(n);
  }
  std::string original = every(MakeRecords(numbers), kPrivate, 0);
  put("M0012.PTR", original);

  std::string on = every(original, kPrivate, 1);
  std::string single = original;
  SetField16(single, 2, kEcho, static_cast<std::int16_t>(Field16(original, 2, kEcho) != 0 ? 0 : 1));
  std::string deleted = every(single, kDelete, 1);
  std::string received = every(deleted, kReceived, 1);
  const std::string stored = deleted + "xyz";

  struct Step {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> switches;
    int status;
    std::string console;
    std::string standardOutput;
    Files files;
  };
  const Step steps[] = {
      {"first run",
       nullptr,
       Switches("P", 1),
       6,
       Completed("The P message flag in conference 12 are now set to ON", true),
       "",
       {{"M0012.BKT", original}, {"M0012.PTR", on}}},
      {"second run",
       nullptr,
       Switches("P", 2),
       0,
       Completed("The P message flag in conference 12 are now toggled."),
       "",
       {{"M0012.BKT", on}, {"M0012.PTR", original}}},
      {"a single message",
       nullptr,
       Switches("E", 2, 3),
       0,
       Completed("The E message flag in conference 12 for message 3 is now toggled."),
       "",
       {{"M0012.BKT", original}, {"M0012.PTR", single}}},
      {"an absent message",
       nullptr,
       Switches("E", 1, 99),
       8,
       kBanner + kBell + "Error: Message number not found - 99\r\n\r\n",
       "",
       {{"M0012.BKT", original}, {"M0012.PTR", single}}},
      {"a stale work file",
       [&] { put("M0012.TGL", std::string(10000, 'z')); },
       Switches("D", 1),
       0,
       Completed("The D message flag in conference 12 are now set to ON"),
       "",
       {{"M0012.BKT", single}, {"M0012.PTR", deleted}}},
      {"a partial last record",
       [&] { put("M0012.PTR", stored); },
       Switches("R", 1),
       100,
       kBanner,
       "Runtime error 100 at 0003:01D8.\r\n",
       {{"M0012.BKT", single}, {"M0012.PTR", stored}, {"M0012.TGL", received}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.prepare) {
      step.prepare();
    }
    BinaryRun run = zap(step.switches);
    EXPECT_EQ(run.status, step.status);
    EXPECT_EQ(run.console, step.console);
    EXPECT_EQ(run.standardOutput, step.standardOutput);
    expectFiles(step.files, "after the run");
    volume_->Remount();
    expectFiles(step.files, "after the run and a remount");
  }
}

// Whether the file's byte at the offset lies in an extent it shares with another file; false
// where the file system cannot say.
bool SharedAt(const fs::path& path, std::uint64_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return false;
  }
  // The header and room for one extent after it.
  std::vector<std::uint64_t> storage((sizeof(fiemap) + sizeof(fiemap_extent)) / 8 + 1);
  auto* map = reinterpret_cast<fiemap*>(storage.data());
  map->fm_start = offset;
  map->fm_length = 1;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1;
  bool shared = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1 &&
                (map->fm_extents[0].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
  ::close(fd);
  return shared;
}

// ## Where files share extents, a set shares with the old pointer file every block in which no
// ## record changes and a run on one message every block but its record's; elsewhere nothing
// ## is shared.
TEST_P(FileSystemMatrixTest, UnchangedBlocksAreSharedWhereFilesCanShareExtents) {
  fs::path mwork = volume_->root() / "bbs" / "MWORK";
  fs::create_directories(mwork);
  std::vector<std::int32_t> numbers;
  for (std::int32_t n = 1; n <= static_cast<std::int32_t>(PassBlockStart(3)); ++n) {
    numbers.push_back(n);
  }
  std::string records = MakeRecords(numbers);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    SetField16(records, i, kPrivate, static_cast<std::int16_t>(PassBlockOf(i) == 1 ? 0 : 1));
  }
  WriteFile(mwork / "M0012.PTR", records);
  auto zap = [&](const std::vector<std::string>& switches) {
    return RunZapmarkBinary(switches, {.workingDirectory = volume_->root()});
  };
  auto sharedAt = [&](std::size_t record) {
    return SharedAt(mwork / "M0012.PTR", record * kRecord);
  };
  const bool clones = kHolds.at(GetParam().name).clones;

  ASSERT_EQ(zap(Switches("P", 1)).status, 6);
  EXPECT_EQ(sharedAt(0), clones) << "the first block, unchanged";
  EXPECT_FALSE(sharedAt(PassBlockStart(1))) << "the second block, changed";
  EXPECT_EQ(sharedAt(PassBlockStart(2)), clones) << "the last block, unchanged";

  // One message in the first block: that block is written whole, from its start to its end,
  // and every other block is shared.
  std::size_t record = 1000;
  ASSERT_EQ(zap(Switches("P", 2, static_cast<long>(record + 1))).status, 0);
  EXPECT_FALSE(sharedAt(0)) << "the changed block's start";
  EXPECT_FALSE(sharedAt(record)) << "the one record";
  EXPECT_FALSE(sharedAt(PassBlockStart(1) - 1)) << "the changed block's end";
  EXPECT_EQ(sharedAt(PassBlockStart(1)), clones) << "the second block";
  EXPECT_EQ(sharedAt(PassBlockStart(2)), clones) << "the last block";
}

// ## What the file system holds of a pointer file, and how the new one takes its name: the
// ## README's table, checked against the file system itself.
TEST_P(FileSystemMatrixTest, HoldsWhatTheTableSays) {
  fs::path dir = volume_->root();
  fs::path a = dir / "a";
  fs::path b = dir / "b";
  WriteFile(a, "a");
  WriteFile(b, "b");
  bool linked = ::link(a.c_str(), (dir / "c").c_str()) == 0;
  bool exchanged = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
  struct stat status {};
  bool mode = ::chmod(a.c_str(), 0640) == 0 && ::stat(a.c_str(), &status) == 0 &&
              (status.st_mode & 0777) == 0640;
  bool readOnly = ::chmod(a.c_str(), 0444) == 0 && ::stat(a.c_str(), &status) == 0 &&
                  (status.st_mode & S_IWUSR) == 0;
  ::chmod(a.c_str(), 0644);
  bool owner = ::chown(a.c_str(), 4242, 4243) == 0 && ::stat(a.c_str(), &status) == 0 &&
               status.st_uid == 4242 && status.st_gid == 4243;
  int fd = ::open(a.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  bool flocked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  bool leased = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  int clone = ::open((dir / "clone").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(clone, 0);
  bool clones = ::ioctl(clone, FICLONE, fd) == 0;
  ::close(clone);
  ::close(fd);

  std::string publish = linked && exchanged ? "link, exchange"
                        : linked            ? "link, rename"
                        : exchanged         ? "exchange, rename"
                                            : "two renames";
  const Holds& table = kHolds.at(GetParam().name);
  EXPECT_EQ(publish, table.publish);
  EXPECT_EQ(readOnly, table.readOnly);
  EXPECT_EQ(mode, table.mode);
  EXPECT_EQ(owner, table.owner);
  EXPECT_EQ(flocked, table.flock);
  EXPECT_EQ(leased, table.lease);
  EXPECT_EQ(clones, table.clones);
  std::cout << "| " << GetParam().name << " | " << publish << " | " << Yes(readOnly) << " | "
            << Yes(mode) << " | " << Yes(owner) << " | " << Yes(publish != "two renames") << " | "
            << Yes(flocked) << " | " << Yes(leased) << " | " << Yes(clones) << " |\n";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileSystemMatrixTest, ::testing::ValuesIn(FileSystemKinds()),
                         [](const auto& kind) { return kind.param.name; });

// The crash test binary with its directory on a volume of the kind, its settings given; what
// it printed of where its kills landed is shown under the kind's name.
void RunCrashTestOn(const std::string& name,
                    std::vector<std::pair<std::string, std::string>> settings) {
  const FileSystemKind& kind = KindNamed(name);
  RequireMountable(kind);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) {
    return;
  }
  Volume volume(kind);
  settings.emplace_back("ZAPMARK_CRASH_DIR", volume.root().string());
  BinaryRun run =
      RunBinary(ZAPMARK_CRASH_BINARY, {"--gtest_brief=1"}, {.environment = std::move(settings)});
  EXPECT_EQ(run.status, 0) << run.standardOutput << run.console;
  std::smatch line;
  if (std::regex_search(run.standardOutput, line, std::regex(R"(crash test:[^\n]*\n[^\n]*)"))) {
    std::cout << name << " " << line.str() << "\n";
  }
}

// ## A run killed before and after each step of its publish, on the volumes whose path is not
// ## the usual one: link and rename on NTFS, two renames on FAT. The steps a clean run makes
// ## there are the transaction's for that path, and the next run puts each kill right.
class FileSystemKilledRunTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FileSystemKilledRunTest, AKillAtEachStepOfThatPathIsPutRight) {
  const FileSystemKind& kind = KindNamed(GetParam());
  RequireMountable(kind);
  if (IsSkipped() || HasFatalFailure()) {
    return;
  }
  Volume volume(kind);
  BinaryRun run =
      RunBinary(ZAPMARK_FAULT_BINARY, {"--gtest_filter=KilledRunStepsTest.*", "--gtest_brief=1"},
                {.environment = {{"TMPDIR", volume.root().string()}}, .timeLimitSeconds = 500});
  EXPECT_EQ(run.status, 0) << run.standardOutput << run.console;
  EXPECT_NE(run.standardOutput.find("[  PASSED  ] 1 test."), std::string::npos)
      << run.standardOutput;
  EXPECT_EQ(run.standardOutput.find("SKIPPED"), std::string::npos) << run.standardOutput;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileSystemKilledRunTest, ::testing::Values("ntfs", "fat32"),
                         [](const auto& kind) { return kind.param; });

// ## The crash test on FAT, where the fallback's two renames leave a moment with no pointer
// ## file: the old and the new records stay whole under the names the test allows.
TEST(FileSystemCrashTest, AKillOnFatLeavesTheOldAndTheNewRecordsWhole) {
  RunCrashTestOn("fat32", {{"ZAPMARK_CRASH_MB", "2"}, {"ZAPMARK_CRASH_KILLS", "200"}});
}

// ## The crash test on btrfs, one message at a time: the work file is a clone of the pointer
// ## file with one record written, and a kill at any moment leaves the old or the new records.
TEST(FileSystemCrashTest, AKillOnBtrfsDuringACloneLeavesOldOrNewRecords) {
  RunCrashTestOn("btrfs", {{"ZAPMARK_CRASH_MB", "64"},
                           {"ZAPMARK_CRASH_KILLS", "120"},
                           {"ZAPMARK_CRASH_MESSAGE", "300000"}});
}

// ## The crash test on btrfs and xfs with a set that changes one block of the pass: the work
// ## file shares every other block with the pointer file, and a kill at any moment leaves the
// ## old or the new records.
TEST(FileSystemCrashTest, AKillOnBtrfsDuringASetThatSharesBlocksLeavesOldOrNewRecords) {
  RunCrashTestOn(
      "btrfs",
      {{"ZAPMARK_CRASH_MB", "64"}, {"ZAPMARK_CRASH_KILLS", "120"}, {"ZAPMARK_CRASH_SET", "1"}});
}

TEST(FileSystemCrashTest, AKillOnXfsDuringASetThatSharesBlocksLeavesOldOrNewRecords) {
  RunCrashTestOn(
      "xfs",
      {{"ZAPMARK_CRASH_MB", "64"}, {"ZAPMARK_CRASH_KILLS", "120"}, {"ZAPMARK_CRASH_SET", "1"}});
}

// ## Two nodes beside a run for one message on a volume that shares extents, whose work file
// ## starts as the volume's clone of the pointer file: one writes the old file through a hard
// ## link while the run flushes the directory after its publish, the other the new records
// ## far past what the pass read. Both writes end in the pointer file, none only in a work file.
class FileSystemCloneWritersTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FileSystemCloneWritersTest, NodesOnBothFilesOfACloneLoseNoWrite) {
  const FileSystemKind& kind = KindNamed(GetParam());
  RequireMountable(kind);
  if (IsSkipped() || HasFatalFailure()) {
    return;
  }
  Volume volume(kind);
  BinaryRun run = RunBinary(
      ZAPMARK_CONCURRENCY_BINARY,
      {"--gtest_filter=ConferenceLockTest."
       "OneMessageNodesOnBothFilesLoseNoWriteInRecordsThePassNeverRead",
       "--gtest_brief=1"},
      {.environment = {{"TMPDIR", volume.root().string()}, {"ZAPMARK_VOLUME_CLONES", "1"}},
       .timeLimitSeconds = 120});
  EXPECT_EQ(run.status, 0) << run.standardOutput.substr(0, 4000) << run.console;
  EXPECT_NE(run.standardOutput.find("[  PASSED  ] 1 test."), std::string::npos)
      << run.standardOutput.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileSystemCloneWritersTest, ::testing::Values("btrfs", "xfs"),
                         [](const auto& kind) { return kind.param; });

// ## A run that fills the volume stops with 101 and takes its work file away: the volume has
// ## as much free space as before the run, and the board can save again at once. So too for a
// ## pointer file of a tebibyte that is nearly all hole, whose every record a toggle writes.
TEST(FileSystemFullTest, ARunThatFillsTheVolumeGivesItsSpaceBack) {
  const FileSystemKind& kind = KindNamed("ext4");
  RequireMountable(kind);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) {
    return;
  }
  std::vector<std::int32_t> numbers;
  for (std::int32_t n = 1; n <= 50'000; ++n) {  // about 8 MB
    numbers.push_back(n);
  }
  const std::string records = MakeRecords(numbers);
  const std::uint64_t sparseSize = ((std::uint64_t{1} << 40) / kRecord) * kRecord;
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "a tebibyte, nearly all hole" : "8 MB of records");
    Volume volume(kind);
    fs::path mwork = volume.root() / "bbs" / "MWORK";
    fs::create_directories(mwork);
    fs::path pointer = mwork / "M0012.PTR";
    WriteFile(pointer, records);
    if (sparse) {
      ASSERT_EQ(::truncate(pointer.c_str(), static_cast<off_t>(sparseSize)), 0);
    }
    struct stat stored {};
    ASSERT_EQ(::stat(pointer.c_str(), &stored), 0);
    // The rest of the volume filled, root's reserve too, but for 2 MB: less than the copy
    // needs.
    fs::path filler = volume.root() / "filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(1 << 20, 'f');
    off_t size = 0;
    for (ssize_t written = 1; written > 0; size += written) {
      written = ::write(fd, block.data(), block.size());
    }
    ASSERT_EQ(::ftruncate(fd, size > (2 << 20) ? size - (2 << 20) : 0), 0);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
    auto freeBlocks = [&] {
      int dir = ::open(volume.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::syncfs(dir);
      struct statvfs space {};
      ::fstatvfs(dir, &space);
      ::close(dir);
      return space.f_bfree;
    };
    auto before = freeBlocks();
    BinaryRun run = RunZapmarkBinary(
        {"/D:" + (volume.root() / "bbs").string(), "/C:12", "/M:0", "/F:P", "/S:2"});
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.console, kBanner);
    EXPECT_EQ(run.standardOutput, "Runtime error 101 at 0003:0203.\r\n");
    EXPECT_EQ(ListDirectory(mwork), std::vector<std::string>{"M0012.PTR"});
    struct stat after {};
    ASSERT_EQ(::stat(pointer.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, stored.st_size);
    EXPECT_EQ(after.st_blocks, stored.st_blocks);
    std::string held(records.size(), '\0');
    fd = ::open(pointer.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::pread(fd, held.data(), held.size(), 0), static_cast<ssize_t>(held.size()));
    ::close(fd);
    EXPECT_EQ(held, records);
    EXPECT_EQ(freeBlocks(), before) << "the run kept space of the volume";
    std::cout << "a full ext4 volume, " << (sparse ? "sparse" : "dense")
              << " pointer file: " << before << " blocks free before the run and after it\n";
  }
}

}  // namespace
