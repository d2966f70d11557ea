// In process: a run on one message over a pointer file with holes, through the counting seam.
// The records in a hole are passed over, not read, on a work file that starts as a clone and on
// one that is written; the bytes that come out are those of a file system that tells of no
// holes, where every record is read. A board's write into a hole during the pass is kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reliability/conference_run_test.h"
#include "support/board_process.h"
#include "support/faulty_files.h"
#include "support/in_process.h"
#include "support/message_base.h"
#include "support/screens.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

using HolePassTest = ConferenceRunTest;

// A file of `records` records (and `tail` bytes of a partial one), the records given at their
// indices, the rest a hole.
void PutSparse(const fs::path& path, std::uint64_t records, std::size_t tail,
               const std::map<std::uint64_t, std::string>& held) {
  fs::remove(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(records * kRecord + tail)), 0);
  for (const auto& [index, bytes] : held) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(index * kRecord)),
              static_cast<ssize_t>(bytes.size()));
  }
  ::close(fd);
}

// The same records as one string: zeros wherever no record was given.
std::string Dense(std::uint64_t records, std::size_t tail,
                  const std::map<std::uint64_t, std::string>& held) {
  std::string bytes(records * kRecord + tail, '\0');
  for (const auto& [index, record] : held) {
    bytes.replace(index * kRecord, record.size(), record);
  }
  return bytes;
}

std::uint64_t DiskBytes(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

int Reads(const FaultyFiles& files) {
  return static_cast<int>(
      std::count(files.calls().begin(), files.calls().end(), FileOperation::kReadAt));
}

// ## 40,000 records (6 MB) of which seven hold data, between holes that start and end inside
// ## records: a message before, between and after the holes, one that no record carries
// ## (8), and a partial last record (100), each on a clone and on a written work file. The
// ## pointer file (or the work file a stop leaves) holds what a pass that reads every record
// ## gives, and the holes' records were not read: a few reads, against one a block.
TEST_F(HolePassTest, TheRecordsInHolesArePassedOverAndComeOutTheSame) {
  const std::uint64_t records = 40000;
  const std::map<std::uint64_t, std::string> held = {
      {0, MakeRecord(1, 1)},           {1, MakeRecord(2, 2)},     {2, MakeRecord(3, 3)},
      {10000, MakeRecord(4, 4)},       {29999, MakeRecord(5, 5)}, {30000, MakeRecord(6, 6)},
      {records - 1, MakeRecord(7, 7)},
  };
  struct HoleCase {
    const char* name;
    long message;
    std::size_t tail;
    int status;
    std::uint64_t changed;
  };
  const HoleCase cases[] = {
      {"before the holes", 2, 0, 0, 1},     {"between them", 4, 0, 0, 10000},
      {"across a hole", 6, 0, 0, 30000},    {"the last record", 7, 0, 0, records - 1},
      {"no record carries it", 9, 0, 8, 0}, {"a partial last record", 4, 50, 100, 10000},
  };
  for (bool clones : {false, true}) {
    for (const HoleCase& c : cases) {
      std::map<bool, std::string> pointer;  // by whether holes are known: the new pointer file
      std::map<bool, int> reads;
      for (bool holesKnown : {false, true}) {
        SCOPED_TRACE(std::string(clones ? "a clone, " : "written, ") + c.name +
                     (holesKnown ? ", holes known" : ", holes unknown"));
        fs::remove_all(board_.mwork);
        fs::create_directories(board_.mwork);
        PutSparse(File("M0012.PTR"), records, c.tail, held);
        WriteFile(File("M0012.BKT"), previous_);
        files_.clonesSupported = clones;
        files_.holesUnknown = !holesKnown;
        int readsBefore = Reads(files_);
        terminal_.console.clear();
        terminal_.standardOutput.clear();
        InProcessRun run = RunInProcess({"/D:" + board_.directory.string(), "/C:12",
                                         "/M:" + std::to_string(c.message), "/F:P", "/S:1"},
                                        files_, clock_, terminal_);
        files_.CloseAllOpen();
        reads[holesKnown] = Reads(files_) - readsBefore;
        EXPECT_EQ(run.status, c.status);
        std::string expected = Dense(records, 0, held);
        if (c.status != 8) {
          SetField16(expected, c.changed, kPrivate, 1);
        }
        if (c.status == 0) {
          EXPECT_EQ(Read("M0012.PTR"), expected);
          EXPECT_EQ(Read("M0012.BKT"), Dense(records, 0, held));
          pointer[holesKnown] = Read("M0012.PTR");
          // Where holes are known, the records between the data take no room: a few blocks
          // about each record.
          EXPECT_LE(holesKnown ? DiskBytes(File("M0012.PTR")) : 0, 7U * 2 * 1024 * 1024 / 4);
        } else if (c.status == 8) {
          EXPECT_EQ(Read("M0012.PTR"), Dense(records, c.tail, held));
          EXPECT_EQ(Read("M0012.BKT"), previous_);
        } else {
          EXPECT_EQ(run.standardOutput, "Runtime error 100 at 0003:01D8.\r\n");
          EXPECT_EQ(Read("M0012.TGL"), expected);
          EXPECT_EQ(Read("M0012.PTR"), Dense(records, c.tail, held));
        }
      }
      SCOPED_TRACE(std::string(clones ? "a clone, " : "written, ") + c.name);
      EXPECT_EQ(pointer[true], pointer[false]);
      // Without holes known every block is read up to the message (or the end); with them,
      // about one read for each record that holds data.
      EXPECT_LE(reads[true], 8) << reads[false];
      if (c.changed > 6144 || c.status != 0 || !clones) {
        EXPECT_GT(reads[false], reads[true]);
      }
    }
  }
  files_.clonesSupported = false;
  files_.holesUnknown = false;
}

// ## A pointer file of a tebibyte, all hole but three records: a run on the last message reads
// ## only them, and the new pointer file takes no more room than they do.
TEST_F(HolePassTest, ATebibyteOfHoleIsNotRead) {
  const std::uint64_t records = (std::uint64_t{1} << 40) / kRecord;
  PutSparse(
      File("M0012.PTR"), records, 0,
      {{0, MakeRecord(1, 1)}, {records / 2, MakeRecord(2, 2)}, {records - 1, MakeRecord(3, 3)}});
  int readsBefore = Reads(files_);
  terminal_.console.clear();
  InProcessRun run =
      RunInProcess({"/D:" + board_.directory.string(), "/C:12", "/M:3", "/F:P", "/S:1"}, files_,
                   clock_, terminal_);
  files_.CloseAllOpen();
  EXPECT_EQ(run.status, 0);
  EXPECT_LE(Reads(files_) - readsBefore, 4);
  EXPECT_EQ(fs::file_size(File("M0012.PTR")), records * kRecord);
  EXPECT_LE(DiskBytes(File("M0012.PTR")), 1024U * 1024);
  std::string last(kRecord, '\0');
  int fd = ::open(File("M0012.PTR").c_str(), O_RDONLY);
  ASSERT_EQ(::pread(fd, last.data(), kRecord, static_cast<off_t>((records - 1) * kRecord)),
            static_cast<ssize_t>(kRecord));
  ::close(fd);
  std::string expected = MakeRecord(3, 3);
  SetField16(expected, 0, kPrivate, 1);
  EXPECT_EQ(last, expected);
}

// A board's node that opens the pointer file by path, writes at the offset and closes it.
bool WriteByPath(const fs::path& path, std::uint64_t offset, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  bool written = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                                static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && written;
}

// ## A board writes a record into a hole while the run writes its first block: the pass
// ## again (which passes over the holes that both files share) keeps the board's record, and
// ## the flag lands on the message there, before the hole's end.
TEST_F(HolePassTest, ABoardsWriteIntoAHoleDuringThePassIsKept) {
  const std::uint64_t records = 40000;
  const std::map<std::uint64_t, std::string> held = {
      {0, MakeRecord(1, 1)}, {20000, MakeRecord(5, 5)}, {records - 1, MakeRecord(5, 6)}};
  for (bool clones : {false, true}) {
    SCOPED_TRACE(clones ? "a clone" : "written");
    fs::remove_all(board_.mwork);
    fs::create_directories(board_.mwork);
    PutSparse(File("M0012.PTR"), records, 0, held);
    WriteFile(File("M0012.BKT"), previous_);
    files_.clonesSupported = clones;
    std::unique_ptr<BoardProcess> board;
    files_.onCall = [&](FileOperation operation) {
      if (operation == FileOperation::kWriteAt && !board) {
        board = std::make_unique<BoardProcess>(
            [&] { return WriteByPath(File("M0012.PTR"), 15000 * kRecord, MakeRecord(5, 9)); });
        EXPECT_TRUE(board->Finish());
      }
    };
    terminal_.console.clear();
    InProcessRun run =
        RunInProcess({"/D:" + board_.directory.string(), "/C:12", "/M:5", "/F:P", "/S:1"}, files_,
                     clock_, terminal_);
    files_.CloseAllOpen();
    files_.onCall = nullptr;
    EXPECT_TRUE(board != nullptr);
    EXPECT_EQ(run.status, 0);
    std::map<std::uint64_t, std::string> written = held;
    written[15000] = MakeRecord(5, 9);
    std::string expected = Dense(records, 0, written);
    EXPECT_EQ(Read("M0012.BKT"), expected);
    SetField16(expected, 15000, kPrivate, 1);
    EXPECT_EQ(Read("M0012.PTR"), expected);
  }
  files_.clonesSupported = false;
}

}  // namespace
