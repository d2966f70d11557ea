// End to end on POSIX: a pointer file of a tebibyte that is nearly all hole, as a board can
// make one for nothing (a file cut longer). A run on one message and a listing read its data
// only; every file afterwards is compared byte for byte, without reading its holes, and the
// new pointer file must take no more room than the old one's data. ctest gives each of these
// tests a minute: a run or a listing that read the holes would take hours.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "e2e/conference_test.h"
#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/screens.h"

namespace {

using namespace testing_support;

// A file of `size` bytes holding the records given at their record indices (from 0), the rest
// a hole. Whatever else a file system block of a record holds reads as zeros, as data.
using SparseRecords = std::map<std::uint64_t, std::string>;

// Whole records: 6,958,934,353 of them, just under a tebibyte.
constexpr std::uint64_t kTebibyteRecords = (std::uint64_t{1} << 40) / kRecord;

void PutSparse(const fs::path& path, std::uint64_t size, const SparseRecords& records) {
  fs::remove(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << errno;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << errno;
  for (const auto& [index, bytes] : records) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(index * kRecord)),
              static_cast<ssize_t>(bytes.size()));
  }
  ::close(fd);
}

// The data extents of a file, as [start, end) pairs.
std::vector<std::pair<std::uint64_t, std::uint64_t>> DataExtents(int fd) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
  off_t at = 0;
  for (;;) {
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      break;
    }
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    extents.emplace_back(data, hole);
    at = hole;
  }
  return extents;
}

// The file holds exactly `size` bytes: the records given, zeros everywhere else. Each record is
// read where it stands, and every data extent is read whole (there are few and small); the
// holes read as zeros by definition. It takes at most `roomBytes` of the disk.
void ExpectSparseFile(const fs::path& path, std::uint64_t size, const SparseRecords& records,
                      std::uint64_t roomBytes) {
  SCOPED_TRACE(path.filename().string());
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << errno;
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), size);
  EXPECT_LE(static_cast<std::uint64_t>(status.st_blocks) * 512, roomBytes);
  for (const auto& [index, bytes] : records) {
    std::string held(bytes.size(), '\0');
    ASSERT_EQ(::pread(fd, held.data(), held.size(), static_cast<off_t>(index * kRecord)),
              static_cast<ssize_t>(held.size()));
    EXPECT_EQ(held, bytes) << "record " << index;
  }
  for (const auto& [start, end] : DataExtents(fd)) {
    ASSERT_LE(end - start, roomBytes);
    std::string held(end - start, '\0');
    ASSERT_EQ(::pread(fd, held.data(), held.size(), static_cast<off_t>(start)),
              static_cast<ssize_t>(held.size()));
    for (std::uint64_t at = start; at < end; ++at) {
      std::uint64_t index = at / kRecord;
      auto record = records.find(index);
      char expected = record == records.end() ? '\0' : record->second[at - index * kRecord];
      if (held[at - start] != expected) {
        ADD_FAILURE() << "byte " << at << " is " << static_cast<int>(held[at - start]);
        break;
      }
    }
  }
  ::close(fd);
}

class SparseFileTest : public ConferenceTest {};

// ## A run on one message passes over the holes of a tebibyte pointer file: a message before
// ## them, one after them (in a record that shares its disk block with zeros), a message
// ## that no record carries (8), and a file ending in a partial record (100, after every
// ## whole record reached the work file). The new pointer file, or the work file a stop
// ## leaves, is byte for byte what the pass writes and keeps the holes.
TEST_F(SparseFileTest, ARunOnOneMessagePassesOverTheHolesOfATebibyteFile) {
  const std::uint64_t last = kTebibyteRecords - 1;
  const SparseRecords stored = {
      {0, MakeRecord(1, 1)},        {1, MakeRecord(2, 2)},
      {2, MakeRecord(3, 3)},        {kTebibyteRecords / 2, MakeRecord(4, 4)},
      {last - 1, MakeRecord(5, 5)}, {last, MakeRecord(6, 6)}};
  struct SparseCase {
    const char* name;
    long message;
    std::uint64_t size;
    int status;
    std::uint64_t changed;  // the record whose P flag is set, if any
  };
  const std::uint64_t whole = kTebibyteRecords * kRecord;
  const SparseCase cases[] = {
      {"a message before the holes", 2, whole, 0, 1},
      {"a message between them", 4, whole, 0, kTebibyteRecords / 2},
      {"the last message", 6, whole, 0, last},
      {"a message no record carries", 9, whole, 8, 0},
      {"a partial last record", 5, whole + 100, 100, last - 1},
  };
  const std::uint64_t room = 1 << 20;
  for (const SparseCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(board_.mwork);
    fs::create_directories(board_.mwork);
    PutSparse(File("M0012.PTR"), c.size, stored);
    Put("M0012.BKT", "old backup");
    BinaryRun run = Zap(Switches("P", 1, c.message));
    SparseRecords changed = stored;
    if (c.status != 8) {
      SetField16(changed[c.changed], 0, kPrivate, 1);
    }
    EXPECT_EQ(run.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(run.console, Completed("The P message flag in conference 12 for message " +
                                       std::to_string(c.message) + " is now set to ON"));
      EXPECT_EQ(run.standardOutput, "");
      EXPECT_EQ(Files(), (Names{"M0012.BKT", "M0012.PTR"}));
      ExpectSparseFile(File("M0012.PTR"), c.size, changed, room);
      ExpectSparseFile(File("M0012.BKT"), c.size, stored, room);
    } else if (c.status == 8) {
      EXPECT_EQ(run.console, kBanner + kBell + "Error: Message number not found - 9\r\n\r\n");
      EXPECT_EQ(Files(), (Names{"M0012.BKT", "M0012.PTR"}));
      EXPECT_EQ(Read("M0012.BKT"), "old backup");
      ExpectSparseFile(File("M0012.PTR"), c.size, stored, room);
    } else {
      EXPECT_EQ(run.console, kBanner);
      EXPECT_EQ(run.standardOutput, Stop("100", "0003:01D8"));
      EXPECT_EQ(Read("M0012.BKT"), "old backup");
      ExpectSparseFile(File("M0012.TGL"), whole, changed, room);
      ExpectSparseFile(File("M0012.PTR"), c.size, stored, room);
    }
  }
}

// ## zapmark-list shows the records of each hole as one line, as a table and as CSV, and
// ## reads no hole; a listing of one message passes over them. The line's bounds are where
// ## the file system says the hole's whole records are.
TEST_F(SparseFileTest, ZapmarkListShowsEachHoleAsOneLine) {
  const std::uint64_t middle = kTebibyteRecords / 2;
  std::string one = MakeRecord(1, 1);
  std::string fourth = MakeRecord(4, 4);
  for (std::size_t offset : {kPrivate, kEcho, kDelete, kReceived, kPermanent}) {
    SetField16(one, 0, offset, 0);
    SetField16(fourth, 0, offset, 0);
  }
  PutSparse(File("M0012.PTR"), kTebibyteRecords * kRecord + 7, {{0, one}, {middle, fourth}});
  // The records wholly in each hole, by the file's own extents.
  int fd = ::open(File("M0012.PTR").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto extents = DataExtents(fd);
  ::close(fd);
  ASSERT_EQ(extents.size(), 2U);
  std::uint64_t firstEnd = (extents[0].second + kRecord - 1) / kRecord;  // records 1..firstEnd
  std::uint64_t secondStart = extents[1].first / kRecord + 1;            // its first record
  std::uint64_t secondEnd = (extents[1].second + kRecord - 1) / kRecord;
  std::string table = "  RECORD     MESSAGE      P      E      D      R      N\n";
  std::string csv = "record,message,P,E,D,R,N\n";
  auto row = [&](std::uint64_t record, std::int32_t message) {
    char line[80];
    static_cast<void>(std::snprintf(line, sizeof line, "%8llu %11d %6d %6d %6d %6d %6d\n",
                                    static_cast<unsigned long long>(record), message, 0, 0, 0, 0,
                                    0));
    table += line;
    csv += std::to_string(record) + "," + std::to_string(message) + ",0,0,0,0,0\n";
  };
  auto hole = [&](std::uint64_t first, std::uint64_t end) {
    char start[24];
    static_cast<void>(
        std::snprintf(start, sizeof start, "%8llu", static_cast<unsigned long long>(first)));
    table += std::string(start) + " to " + std::to_string(end) + ": " +
             std::to_string(end - first + 1) + " records in a hole, all zero\n";
    csv += std::to_string(first) + "-" + std::to_string(end) + ",0,0,0,0,0,0\n";
  };
  for (std::uint64_t r = 1; r <= firstEnd; ++r) {
    row(r, r == 1 ? 1 : 0);
  }
  hole(firstEnd + 1, secondStart - 1);
  for (std::uint64_t r = secondStart; r <= secondEnd; ++r) {
    row(r, r == middle + 1 ? 4 : 0);
  }
  hole(secondEnd + 1, kTebibyteRecords);
  table += std::to_string(kTebibyteRecords) + " records; set: P 0, E 0, D 0, R 0, N 0\n";
  const std::string partial =
      "zapmark-list: " + File("M0012.PTR").string() + " ends in a partial record of 7 bytes\n";

  std::string directory = board_.directory.string();
  BinaryRun run = RunBinary(ZapmarkListBinaryPath(), {directory, "12"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.console, partial);
  EXPECT_EQ(run.standardOutput, table);
  run = RunBinary(ZapmarkListBinaryPath(), {"--csv", directory, "12"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.console, partial);
  EXPECT_EQ(run.standardOutput, csv);
  run = RunBinary(ZapmarkListBinaryPath(), {"--message", "4", directory, "12"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.console, partial);
  char line[80];
  const unsigned long long fourthRecord = middle + 1;
  static_cast<void>(std::snprintf(line, sizeof line, "%8llu %11d %6d %6d %6d %6d %6d\n",
                                  fourthRecord, 4, 0, 0, 0, 0, 0));
  EXPECT_EQ(run.standardOutput, "  RECORD     MESSAGE      P      E      D      R      N\n" +
                                    std::string(line) + "1 of " + std::to_string(kTebibyteRecords) +
                                    " records carries message 4; set: P 0, E 0, D 0, R 0, N 0\n");
}

// ## zapmark-list --changed after a run on one message compares a tebibyte pointer file with
// ## its backup: the holes both files share are passed over, though their data ends apart
// ## (the new pointer file's data is written in whole records), and the one change shows.
TEST_F(SparseFileTest, ZapmarkListChangedPassesOverTheHolesBothFilesShare) {
  const std::uint64_t middle = kTebibyteRecords / 2;
  std::string one = MakeRecord(1, 1);
  std::string fourth = MakeRecord(4, 4);
  SetField16(fourth, 0, kPrivate, 0);
  PutSparse(File("M0012.PTR"), kTebibyteRecords * kRecord,
            {{0, one}, {middle, fourth}, {kTebibyteRecords - 1, MakeRecord(5, 5)}});
  Put("M0012.BKT", "old backup");
  ASSERT_EQ(Zap(Switches("P", 1, 4)).status, 0);
  std::string directory = board_.directory.string();
  BinaryRun run = RunBinary(ZapmarkListBinaryPath(), {"--changed", directory, "12"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, "");
  EXPECT_EQ(run.standardOutput, "record " + std::to_string(middle + 1) +
                                    ": flag P 0 -> 1 on message 4\n1 of " +
                                    std::to_string(kTebibyteRecords) + " records changed: P 1\n");
  run = RunBinary(ZapmarkListBinaryPath(), {"--changed", "--csv", directory, "12"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.standardOutput,
            "record,message,field,before,after\n" + std::to_string(middle + 1) + ",4,P,0,1\n");
}

// ## zapmark-list --preview on a tebibyte pointer file: for one message it passes over the
// ## holes to the record after them; for every message it counts the holes' records as
// ## changing (zeros, the flag set), showing the first five, and reads none of them.
TEST_F(SparseFileTest, APreviewPassesOverTheHoles) {
  std::string one = MakeRecord(1, 1);
  std::string last = MakeRecord(5, 5);
  SetField16(one, 0, kPrivate, 0);
  SetField16(last, 0, kPrivate, 0);
  PutSparse(File("M0012.PTR"), kTebibyteRecords * kRecord,
            {{0, one}, {kTebibyteRecords - 1, last}});
  Put("M0012.BKT", "old backup");
  std::string directory = board_.directory.string();
  std::string upper = directory;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  auto reading = [&](const std::string& message) {
    return "How zapmark reads the line:\n  /D:" + upper +
           ": the main directory\n  /C:12: conference 12\n  /M:" + message +
           "\n  /F:P: the P (private) flag\n  /S:1: on\n";
  };
  BinaryRun run = RunBinary(ZapmarkListBinaryPath(),
                            {"--preview", "/D:" + directory, "/C:12", "/M:5", "/F:P", "/S:1"});
  std::string head =
      reading("5: message 5") + "zapmark would change 1 record:\n  RECORD     MESSAGE      P\n" +
      std::to_string(kTebibyteRecords) +
      "           5      0 -> 1\n"
      "zapmark would report:\n  ZAPMARK operations done.\n  The P message flag in "
      "conference 12 for message 5 is now set to ON\n  Thank you for using ZAPMARK.\n";
  EXPECT_EQ(run.standardOutput, head + "zapmark would end with status 0\n");
  EXPECT_EQ(run.status, 0);
  run = RunBinary(ZapmarkListBinaryPath(),
                  {"--preview", "/D:" + directory, "/C:12", "/M:0", "/F:P", "/S:1"});
  head = reading("0: every message") + "zapmark would change " + std::to_string(kTebibyteRecords) +
         " records, the first 5:\n  RECORD     MESSAGE      P\n"
         "       1           1      0 -> 1\n"
         "       2           0      0 -> 1\n"
         "       3           0      0 -> 1\n"
         "       4           0      0 -> 1\n"
         "       5           0      0 -> 1\n"
         "zapmark would report:\n  ZAPMARK operations done.\n  The P message flag in conference 12 "
         "are now set to ON\n  Thank you for using ZAPMARK.\n";
  EXPECT_EQ(run.standardOutput, head + "zapmark would end with status 0\n");
  EXPECT_EQ(run.status, 0);
}

}  // namespace
