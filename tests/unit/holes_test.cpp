// Where the records that lie in holes end and the data ahead begins, as the update pass, its
// pass again, the listing and the preview all find it: against a host that tells of chosen
// extents of data.
#include "msgbase/holes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/pointer_record.h"

namespace msgbase {
namespace {

// As an expected end, this means the data reaches the size given or runs past it. From FindData,
// it means that no data lies at or after the offset.
constexpr std::uint64_t kNone = host::kNoData;
constexpr std::uint64_t kRecord = kRecordSize;

// Each file's extents of data, by its handle, in order; everything else a hole.
class ChosenHoles final : public host::Holes {
 public:
  explicit ChosenHoles(std::map<int, std::vector<std::pair<std::uint64_t, std::uint64_t>>> data)
      : data_(std::move(data)) {}
  // Ends are exclusive, so an offset equal to an extent's end moves on to the next extent. The
  // first extent that ends past the offset wins, which is why each file's list must be in
  // ascending order. The start is clipped to the offset: with data from record 10 to 20 and an
  // offset at record 12, the answer is 12 to 20.
  void FindData(const host::File& file, std::uint64_t offset, std::uint64_t& dataStart,
                std::uint64_t& dataEnd) override {
    dataStart = kNone;
    dataEnd = kNone;
    // A handle with no entry gets an empty list here, so its file reads as one hole.
    for (auto [start, end] : data_[file.handle]) {
      if (end > offset) {
        dataStart = std::max(start, offset);
        dataEnd = end;
        return;
      }
    }
  }

 private:
  std::map<int, std::vector<std::pair<std::uint64_t, std::uint64_t>>> data_;
};

struct Case {
  std::string what;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> first;   // the first file's data
  std::vector<std::pair<std::uint64_t, std::uint64_t>> second;  // the second's; none: one file
  // An empty second list can also mean a second file that is all hole, as in the last case, so the
  // list alone can't tell whether there are two files.
  bool bothFiles;
  std::uint64_t at;
  std::uint64_t size;
  // Rounded down to a whole record: data at 3 * kRecord + 26 gives 3 * kRecord. With only a hole
  // ahead, it is where the partial last record begins, not the size.
  std::uint64_t start;  // expected
  // Kept to the byte, not rounded to a record.
  std::uint64_t end;    // expected
};

TEST(HolesTest, TheDataAheadStartsAtTheRecordThatHoldsItsFirstByteInAnyFile) {
  const std::vector<Case> cases = {
      {"data from the start", {{0, 10}}, {}, false, 0, 100 * kRecord, 0, 10},
      {"a hole, then data inside the fourth record",
       {{3 * kRecord + 26, 3 * kRecord + 252}},
       {},
       false,
       0,
       100 * kRecord,
       3 * kRecord,
       3 * kRecord + 252},
      {"data that runs to the end",
       {{5 * kRecord, 100 * kRecord}},
       {},
       false,
       0,
       100 * kRecord,
       5 * kRecord,
       kNone},
      {"data that runs past the size found",
       {{5 * kRecord, 200 * kRecord}},
       {},
       false,
       0,
       100 * kRecord,
       5 * kRecord,
       kNone},
      {"only a hole follows, and a partial record ends the file",
       {},
       {},
       false,
       0,
       10 * kRecord + 52,
       10 * kRecord,
       kNone},
      {"the reader's place inside the data",
       {{0, 20 * kRecord}},
       {},
       false,
       4 * kRecord,
       100 * kRecord,
       4 * kRecord,
       20 * kRecord},
      {"a hole the reader has passed already",
       {{10 * kRecord, 20 * kRecord}},
       {},
       false,
       12 * kRecord,
       100 * kRecord,
       12 * kRecord,
       20 * kRecord},
      {"the first file's data first",
       {{6 * kRecord + 1, 7 * kRecord}},
       {{19 * kRecord, 20 * kRecord}},
       true,
       0,
       100 * kRecord,
       6 * kRecord,
       7 * kRecord},
      {"the second file's data first",
       {{19 * kRecord, 20 * kRecord}},
       {{2 * kRecord, 2 * kRecord + 80}},
       true,
       0,
       100 * kRecord,
       2 * kRecord,
       2 * kRecord + 80},
      {"data in both at once, the second's ending first",
       {{kRecord, 9 * kRecord}},
       {{kRecord, 3 * kRecord}},
       true,
       0,
       100 * kRecord,
       kRecord,
       3 * kRecord},
      {"a hole in one only is no hole", {{0, 100 * kRecord}}, {}, true, 0, 100 * kRecord, 0, kNone},
  };
  for (const Case& c : cases) {
    ChosenHoles holes({{1, c.first}, {2, c.second}});
    host::File first;
    first.handle = 1;
    host::File second;
    second.handle = 2;
    // With two files the expected answer takes the earlier start and the nearer end: data over
    // records 1 to 9 in one and 1 to 3 in the other gives 1 to 3, and a later call would look on
    // from there.
    DataAhead ahead = c.bothFiles ? FindDataAhead(&holes, {&first, &second}, c.at, c.size)
                                  : FindDataAhead(&holes, {&first}, c.at, c.size);
    EXPECT_EQ(ahead.start, c.start) << c.what;
    EXPECT_EQ(ahead.end, c.end) << c.what;
  }
}

TEST(HolesTest, AHostThatTellsOfNoHolesHasEveryByteData) {
  host::File file;
  // With no Holes to ask, the file needs no handle, and the data starts at the reader's own place.
  DataAhead ahead = FindDataAhead(nullptr, {&file}, 7 * kRecord, 100 * kRecord);
  EXPECT_EQ(ahead.start, 7 * kRecord);
  EXPECT_EQ(ahead.end, kNone);
}

TEST(HolesTest, ABlockReadsUpToTheRecordThatHoldsTheDatasLastByte) {
  // No known end must stay no limit instead of being turned into a count of records.
  EXPECT_EQ(RecordsUpTo(kNone, 0), kNone);
  EXPECT_EQ(RecordsUpTo(kRecord, 0), 1U);
  // The count rounds up, so one byte into the second record takes in all of it.
  EXPECT_EQ(RecordsUpTo(kRecord + 1, 0), 2U);
  // Counted from the second argument, not from the file's start: 10 less 4 leaves 6.
  EXPECT_EQ(RecordsUpTo(10 * kRecord, 4 * kRecord), 6U);
  EXPECT_EQ(RecordsUpTo(4 * kRecord + 1, 4 * kRecord), 1U);
}

}  // namespace
}  // namespace msgbase
