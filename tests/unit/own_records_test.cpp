#include "msgbase/own_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace msgbase {
namespace {

using Record = std::array<std::byte, kRecordSize>;

Record Made(std::uint64_t seed) {
  Record bytes{};
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::byte& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::byte>(x);
  }
  return bytes;
}

std::vector<std::byte> Joined(const std::vector<Record>& records) {
  std::vector<std::byte> bytes;
  for (const Record& r : records) {
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  return bytes;
}

TEST(OwnRecordsTest, EveryByteOfARecordAndItsPlaceChangeItsHash) {
  OwnRecords own;
  const Record record = Made(1);
  const std::uint64_t hash = own.Hash(7, record.data());
  EXPECT_NE(own.Hash(8, record.data()), hash);
  EXPECT_EQ(own.Hash(7, record.data()), hash);
  for (std::size_t at = 0; at < kRecordSize; ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      Record changed = record;
      changed[at] ^= static_cast<std::byte>(1 << bit);
      EXPECT_NE(own.Hash(7, changed.data()), hash) << "byte " << at << ", bit " << bit;
    }
  }
}

// The same bit changed at two places of a record a multiple of 16 bytes apart, as two fields
// of a kind set alike would be, changes its hash too: the fold's pieces are 16 bytes long.
TEST(OwnRecordsTest, TheSameChangeAtPlacesOfOnePieceApartChangesItsHash) {
  OwnRecords own;
  const Record record = Made(2);
  const std::uint64_t hash = own.Hash(7, record.data());
  int alike = 0;
  for (std::size_t one = 0; one < kRecordSize; ++one) {
    for (std::size_t other = one + 16; other < kRecordSize; other += 16) {
      for (int bit = 0; bit < 8; ++bit) {
        Record changed = record;
        changed[one] ^= static_cast<std::byte>(1 << bit);
        changed[other] ^= static_cast<std::byte>(1 << bit);
        alike += own.Hash(7, changed.data()) == hash ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(alike, 0) << "pairs of changes that the hash does not see";
}

// What the run put: `own` records. Then boards write: into the old file (what the flag change
// on it now gives stands in `old`) and into the new one. Returns, group by group, the records
// the look says a board wrote into the new file, or nothing where it cannot tell.
struct Writes {
  std::map<std::uint64_t, Record> intoOld;  // an index past the run's records is an append
  std::map<std::uint64_t, Record> intoNew;
};

std::optional<std::set<std::uint64_t>> Told(const OwnRecords& own,
                                            const std::vector<Record>& ownRecords,
                                            const Writes& writes) {
  std::vector<Record> oldFile = ownRecords;
  std::vector<Record> newFile = ownRecords;
  for (const auto& [index, record] : writes.intoOld) {
    oldFile.resize(std::max<std::size_t>(oldFile.size(), index + 1));
    oldFile[index] = record;
  }
  for (const auto& [index, record] : writes.intoNew) {
    newFile.resize(std::max<std::size_t>(newFile.size(), index + 1));
    newFile[index] = record;
  }
  std::set<std::uint64_t> boards;
  std::size_t records = std::max(oldFile.size(), newFile.size());
  const std::vector<std::byte> newBytes = Joined(newFile);
  for (std::size_t first = 0; first < records; first += OwnRecords::kGroupRecords) {
    std::size_t end = std::min(records, first + OwnRecords::kGroupRecords);
    std::vector<OwnRecords::Candidate> candidates;
    for (std::size_t i = first; i < end; ++i) {
      OwnRecords::Candidate c{.index = i, .inNew = std::nullopt, .changedOld = std::nullopt};
      if (i < newFile.size()) {
        c.inNew = std::span<const std::byte, kRecordSize>(newFile[i]);
      }
      if (i < oldFile.size()) {
        c.changedOld = std::span<const std::byte, kRecordSize>(oldFile[i]);
      }
      if (!c.inNew || !c.changedOld ||
          std::memcmp(c.inNew->data(), c.changedOld->data(), kRecordSize) != 0) {
        candidates.push_back(c);
      }
    }
    if (candidates.empty()) {
      continue;
    }
    std::size_t newEnd = std::min(newFile.size(), end);
    std::span<const std::byte> groupNew =
        first < newEnd ? std::span<const std::byte>(newBytes).subspan(
                             first * kRecordSize, (newEnd - first) * kRecordSize)
                       : std::span<const std::byte>();
    std::vector<bool> flags;
    if (!own.Tell(first / OwnRecords::kGroupRecords, groupNew, candidates, flags)) {
      return std::nullopt;
    }
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      if (flags[k]) {
        boards.insert(candidates[k].index);
      }
    }
  }
  return boards;
}

TEST(OwnRecordsTest, TellsExactlyWhichRecordsABoardWroteIntoTheNewFile) {
  constexpr std::uint64_t kRecords = 1100;  // two whole groups and part of a third
  // Two fields 16 bytes apart changed alike (two dates set to the same day): told apart.
  Record alike = Made(5);
  alike[0] ^= std::byte{0x40};
  alike[16] ^= std::byte{0x40};
  // Every bit of the words at bytes 0 and 16 flipped: the one change the fold cannot tell.
  Record cancelling = Made(5);
  for (std::size_t at = 0; at < 8; ++at) {
    cancelling[at] ^= std::byte{0xFF};
    cancelling[16 + at] ^= std::byte{0xFF};
  }
  std::vector<std::uint64_t> many;
  for (std::uint64_t i = 0; i < 70; ++i) {
    many.push_back(600 + i);
  }
  std::map<std::uint64_t, Record> manyWrites;
  for (std::uint64_t i : many) {
    manyWrites[i] = Made(5000 + i);
  }
  const struct {
    const char* name;
    Writes writes;
    std::optional<std::set<std::uint64_t>> told;
  } cases[] = {
      {"no write", {}, std::set<std::uint64_t>{}},
      {"into the old file only",
       {.intoOld = {{5, Made(9001)}}, .intoNew = {}},
       std::set<std::uint64_t>{}},
      {"into the new file only",
       {.intoOld = {}, .intoNew = {{7, Made(9002)}}},
       std::set<std::uint64_t>{7}},
      {"one into each",
       {.intoOld = {{5, Made(9001)}}, .intoNew = {{7, Made(9002)}}},
       std::set<std::uint64_t>{7}},
      {"several into each, in every group",
       {.intoOld = {{5, Made(1)}, {6, Made(2)}, {600, Made(3)}, {1099, Made(4)}},
        .intoNew =
            {{7, Made(11)}, {8, Made(12)}, {511, Made(13)}, {512, Made(14)}, {1098, Made(15)}}},
       std::set<std::uint64_t>{7, 8, 511, 512, 1098}},
      {"a record added to each file",
       {.intoOld = {{1100, Made(21)}}, .intoNew = {{1100, Made(22)}, {1101, Made(23)}}},
       std::set<std::uint64_t>{1100, 1101}},
      {"records added to the new file",
       {.intoOld = {}, .intoNew = {{1100, Made(22)}, {1101, Made(23)}}},
       std::set<std::uint64_t>{1100, 1101}},
      {"one record written by both",
       {.intoOld = {{5, Made(31)}}, .intoNew = {{5, Made(32)}}},
       std::nullopt},
      {"two fields changed alike",
       {.intoOld = {}, .intoNew = {{5, alike}}},
       std::set<std::uint64_t>{5}},
      {"a difference that cancels in the fold",
       {.intoOld = {}, .intoNew = {{5, cancelling}}},
       std::nullopt},
      {"more records in one group than it can tell",
       {.intoOld = manyWrites, .intoNew = {}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnRecords own;
    std::vector<Record> ownRecords;
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      ownRecords.push_back(i == 5 ? Made(5) : Made(100 + i));
    }
    // Put as a pass does, in blocks of its own sizes.
    std::vector<std::byte> bytes = Joined(ownRecords);
    own.Put(0, std::span<const std::byte>(bytes).first(300 * kRecordSize));
    own.Put(300, std::span<const std::byte>(bytes).subspan(300 * kRecordSize));
    EXPECT_EQ(Told(own, ownRecords, c.writes), c.told);
  }
}

// A record that both boards wrote leaves the group's value unexplained by any answer: the look
// never takes one for certain, however many other records of the group were written, in any
// run's keys.
TEST(OwnRecordsTest, AnUnexplainedValueIsNeverTakenForAnAnswer) {
  for (std::uint64_t intoOld : {std::uint64_t{20}, std::uint64_t{40}, std::uint64_t{63}}) {
    SCOPED_TRACE(std::to_string(intoOld) + " records written into the old file");
    int certain = 0;
    for (int trial = 0; trial < 200; ++trial) {
      OwnRecords own;
      std::vector<Record> ownRecords;
      for (std::uint64_t i = 0; i < OwnRecords::kGroupRecords; ++i) {
        ownRecords.push_back(Made(100 + i));
      }
      std::vector<std::byte> bytes = Joined(ownRecords);
      own.Put(0, bytes);
      Writes writes;
      for (std::uint64_t i = 0; i < intoOld; ++i) {
        writes.intoOld[i] = Made(7000 + 100 * static_cast<std::uint64_t>(trial) + i);
      }
      writes.intoOld[400] = Made(31);
      writes.intoNew[400] = Made(32);
      certain += Told(own, ownRecords, writes).has_value() ? 1 : 0;
    }
    EXPECT_EQ(certain, 0) << "an answer taken for certain where none is true";
  }
}

// The run's own records as a pass again leaves them: replaced where it rewrote them, and cut
// where the file ends sooner. A group the run saw only in part (a hole passed over, a clone's
// records never read, a group cut short) tells nothing.
TEST(OwnRecordsTest, FollowsWhatAPassAgainWritesAndKnowsWhatItNeverSaw) {
  std::vector<Record> records;
  for (std::uint64_t i = 0; i < 1024; ++i) {
    records.push_back(Made(i));
  }
  const Writes intoNew{.intoOld = {}, .intoNew = {{3, Made(7777)}}};
  {
    SCOPED_TRACE("replaced");
    OwnRecords own;
    std::vector<Record> before = records;
    before[3] = Made(4444);
    std::vector<std::byte> bytes = Joined(before);
    own.Put(0, bytes);
    own.Replace(3, before[3], records[3]);
    EXPECT_EQ(Told(own, records, intoNew), std::set<std::uint64_t>{3});
  }
  {
    SCOPED_TRACE("cut at a group's end");
    OwnRecords own;
    std::vector<std::byte> bytes = Joined(records);
    own.Put(0, bytes);
    own.EndAt(512);
    std::vector<Record> shorter(records.begin(), records.begin() + 512);
    EXPECT_EQ(Told(own, shorter, intoNew), std::set<std::uint64_t>{3});
  }
  {
    SCOPED_TRACE("cut within a group");
    OwnRecords own;
    std::vector<std::byte> bytes = Joined(records);
    own.Put(0, bytes);
    own.EndAt(500);
    std::vector<Record> shorter(records.begin(), records.begin() + 500);
    EXPECT_EQ(Told(own, shorter, intoNew), std::nullopt);
  }
  {
    SCOPED_TRACE("records passed over unseen");
    OwnRecords own;
    std::vector<std::byte> bytes = Joined(records);
    own.Put(0, std::span<const std::byte>(bytes).first(10 * kRecordSize));
    own.Put(20, std::span<const std::byte>(bytes).subspan(20 * kRecordSize));
    EXPECT_EQ(Told(own, records, intoNew), std::nullopt);
    // The group it saw whole still tells.
    const Writes later{.intoOld = {}, .intoNew = {{700, Made(8888)}}};
    EXPECT_EQ(Told(own, records, later), std::set<std::uint64_t>{700});
  }
  {
    SCOPED_TRACE("records of a hole passed over");
    std::vector<Record> holed = records;
    std::fill(holed.begin() + 600, holed.begin() + 900, Record{});
    OwnRecords own;
    std::vector<std::byte> bytes = Joined(holed);
    own.Put(0, std::span<const std::byte>(bytes).first(600 * kRecordSize));
    own.PutZeros(600, 300);
    own.Put(900, std::span<const std::byte>(bytes).subspan(900 * kRecordSize));
    EXPECT_TRUE(own.WhollyKnown());
    const Writes inHole{.intoOld = {{3, Made(5555)}}, .intoNew = {{700, Made(8888)}}};
    EXPECT_EQ(Told(own, holed, inHole), std::set<std::uint64_t>{700});
    const Writes intoOldHole{.intoOld = {{700, Made(5555)}}, .intoNew = {{3, Made(8888)}}};
    EXPECT_EQ(Told(own, holed, intoOldHole), std::set<std::uint64_t>{3});
    const Writes bothInHole{.intoOld = {{700, Made(5555)}}, .intoNew = {{700, Made(8888)}}};
    EXPECT_EQ(Told(own, holed, bothInHole), std::nullopt);
    // A record of the hole that the run then writes is known by its hash.
    own.Replace(650, holed[650], Made(6666));
    holed[650] = Made(6666);
    const Writes overIt{.intoOld = {}, .intoNew = {{650, Made(8888)}, {651, Made(9999)}}};
    EXPECT_EQ(Told(own, holed, overIt), (std::set<std::uint64_t>{650, 651}));
    const Writes oldOverIt{.intoOld = {{650, Made(1234)}}, .intoNew = {{651, Made(9999)}}};
    EXPECT_EQ(Told(own, holed, oldOverIt), std::set<std::uint64_t>{651});
  }
  {
    SCOPED_TRACE("a clone's records never read");
    OwnRecords own;
    std::vector<std::byte> bytes = Joined(records);
    own.Put(0, std::span<const std::byte>(bytes).first(100 * kRecordSize));
    own.EndAt(1024);
    EXPECT_EQ(Told(own, records, intoNew), std::nullopt);
  }
}

}  // namespace
}  // namespace msgbase
