/*
 * Checks how conference file names are built, and how flag fields in fixed-size message pointer
 * records are located, decoded and changed, both singly and over a block. The record tests fill
 * the bytes with a known pattern, so a write outside the chosen field shows up in a comparison.
 * They rely on MessagePointerRecord working directly on the caller's array: what setFlag stores is
 * read back from that array.
 */
#include "msgbase/pointer_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace msgbase {
namespace {

// Byte i holds i * 7 + 3 modulo 256: 3, 10, 17 and so on, with byte 37 wrapping to 6. Values
// repeat only after 256 bytes, so neighbouring fields differ.
std::array<std::byte, kRecordSize> Pattern() {
  std::array<std::byte, kRecordSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::byte>(i * 7 + 3);
  }
  return bytes;
}

TEST(ConferenceStemTest, PadsTheNumberToFourDigits) {
  const std::pair<std::int16_t, const char*> cases[] = {
      {0, "M0000"}, {1, "M0001"}, {12, "M0012"}, {345, "M0345"}, {3218, "M3218"}, {9999, "M9999"}};
  for (const auto& [conference, stem] : cases) {
    EXPECT_EQ(BuildConferenceStem(conference), stem);
  }
}

TEST(ConferenceFileNameTest, JoinsWithNothingAddedOrTakenAway) {
  EXPECT_EQ(ConferenceFileName("C:\\MIRETH", "M0012", ".PTR"), "C:\\MIRETH\\MWORK\\M0012.PTR");
  EXPECT_EQ(ConferenceFileName("C:\\MIRETH", "M0012", ".TGL"), "C:\\MIRETH\\MWORK\\M0012.TGL");
  EXPECT_EQ(ConferenceFileName("C:\\MIRETH", "M0012", ".BKT"), "C:\\MIRETH\\MWORK\\M0012.BKT");
  // A trailing backslash is kept, which leaves two in a row.
  EXPECT_EQ(ConferenceFileName("C:\\MIRETH\\", "M0012", ".PTR"), "C:\\MIRETH\\\\MWORK\\M0012.PTR");
  EXPECT_EQ(ConferenceFileName("C:", "M0012", ".PTR"), "C:\\MWORK\\M0012.PTR");
  EXPECT_EQ(ConferenceFileName("", "M0012", ".PTR"), "\\MWORK\\M0012.PTR");
  // The name is cut at 255 characters: 250 for the directory leave room for just the five of
  // "\MWOR".
  std::string name = ConferenceFileName(std::string(250, 'D'), "M0012", ".PTR");
  EXPECT_EQ(name, std::string(250, 'D') + "\\MWOR");
}

TEST(FlagFieldTest, EachLetterSelectsItsField) {
  EXPECT_EQ(FlagFieldOffset('P'), 122U);
  EXPECT_EQ(FlagFieldOffset('E'), 118U);
  EXPECT_EQ(FlagFieldOffset('D'), 124U);
  EXPECT_EQ(FlagFieldOffset('R'), 126U);
  EXPECT_EQ(FlagFieldOffset('N'), 128U);
  EXPECT_EQ(FlagFieldOffset('X'), std::nullopt);
  // Case is not folded here, so a caller has to pass the letter in upper case.
  EXPECT_EQ(FlagFieldOffset('p'), std::nullopt);
}

TEST(MessagePointerRecordTest, DecodesLittleEndianFields) {
  auto bytes = Pattern();
  // Read lowest byte first, these are 0xFFFFFFFE, which is -2 as a signed 32-bit number.
  const unsigned char number[] = {0xFE, 0xFF, 0xFF, 0xFF};
  std::memcpy(&bytes[150], number, 4);
  bytes[124] = std::byte{0x34};
  bytes[125] = std::byte{0x12};
  MessagePointerRecord record(bytes);
  EXPECT_EQ(record.messageNumber(), -2);
  EXPECT_EQ(record.flag(124), 0x1234);
}

struct ChangeCase {
  std::int16_t before;
  std::int16_t status;
  std::int16_t after;
};

// ## Only the two bytes of the selected field change; a toggle turns any non-zero into 0.
TEST(ApplyFlagChangeTest, ChangesOnlyTheSelectedField) {
  // Each entry gives the stored value, the status and the result. The 256 has a zero low byte, so
  // a toggle that looked at that byte alone would take the field for 0 and produce 1.
  const ChangeCase cases[] = {{0, 2, 1}, {1, 2, 0}, {7, 2, 0}, {-1, 2, 0}, {256, 2, 0},
                              {0, 1, 1}, {1, 1, 1}, {7, 1, 1}, {0, 0, 0},  {7, 0, 0}};
  for (char letter : {'P', 'E', 'D', 'R', 'N'}) {
    for (const ChangeCase& c : cases) {
      SCOPED_TRACE(std::string(1, letter) + " " + std::to_string(c.before) + " status " +
                   std::to_string(c.status));
      std::size_t offset = *FlagFieldOffset(letter);
      auto bytes = Pattern();
      MessagePointerRecord record(bytes);
      record.setFlag(offset, c.before);
      // Copied after setFlag, so that the comparison shows only what ApplyFlagChange did.
      auto before = bytes;
      ApplyFlagChange(record, offset, c.status);
      EXPECT_EQ(record.flag(offset), c.after);
      for (std::size_t i = 0; i < kRecordSize; ++i) {
        if (i != offset && i != offset + 1) {
          ASSERT_EQ(bytes[i], before[i]) << "byte " << i;
        }
      }
    }
  }
}

// ## The block forms the pass uses: the change on every whole record, and the first record that
// ## carries a number; a partial record at the end is neither changed nor searched.
TEST(RecordBlockTest, ChangesEveryWholeRecordAndFindsTheFirstCarrier) {
  // The 9 occurs twice, so a search that kept the last match would answer 2 instead of 1.
  const std::int32_t numbers[] = {5, 9, 9, 12};
  std::vector<std::byte> block;
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    auto bytes = Pattern();
    MessagePointerRecord record(bytes);
    record.setFlag(kPrivateFlagOffset, static_cast<std::int16_t>(i % 2));
    std::uint32_t number = static_cast<std::uint32_t>(numbers[i]);
    // Stores the number lowest byte first, whatever the byte order of the host.
    for (std::size_t b = 0; b < 4; ++b) {
      bytes[kMessageNumberOffset + b] = static_cast<std::byte>(number >> (8 * b));
    }
    block.insert(block.end(), bytes.begin(), bytes.end());
  }
  std::span<std::byte> records = std::span(block).first(3 * kRecordSize);  // the 4th is partial
  std::span<std::byte> partial = std::span(block).subspan(3 * kRecordSize, kRecordSize - 1);
  EXPECT_EQ(FindMessage(records, 9), 1U);
  EXPECT_EQ(FindMessage(records, 5), 0U);
  EXPECT_EQ(FindMessage(records, 12), std::nullopt);
  // Here the second record, which carries the 9, has only 10 bytes inside the span and is not
  // searched.
  EXPECT_EQ(FindMessage(records.first(kRecordSize + 10), 9), std::nullopt);

  // Toggled, the whole records' P fields go from 0, 1, 0 to 1, 0, 1 (little-endian); the
  // partial record and every other byte stay.
  std::vector<std::byte> expected = block;
  const std::byte toggled[3][2] = {
      {std::byte{1}, std::byte{0}}, {std::byte{0}, std::byte{0}}, {std::byte{1}, std::byte{0}}};
  for (std::size_t i = 0; i < 3; ++i) {
    expected[i * kRecordSize + 122] = toggled[i][0];
    expected[i * kRecordSize + 123] = toggled[i][1];
  }
  // The span ends one byte short of the fourth record. That record's P field lies wholly inside it
  // and holds 1, so a pass that checked only the field's own bounds would toggle it to 0.
  ApplyFlagChangeToBlock(std::span(block).first(3 * kRecordSize + partial.size()),
                         kPrivateFlagOffset, 2);
  EXPECT_EQ(block, expected);
}

// A block whose records already hold the value set has nothing to write; a toggle always
// changes, as does a set over a stored value other than the one given.
TEST(PointerRecordTest, ApplyFlagChangeToBlockTellsWhetherAnyRecordChanged) {
  struct Case {
    std::vector<std::int16_t> stored;
    std::int16_t status;
    bool changed;
  };
  // One differing record is enough for true, wherever it stands: in {1, 1, 0} only the last
  // differs. A stored -1 counts as on but is not 1, so setting 1 still changes it. An empty block
  // reports false.
  const Case cases[] = {
      {{1, 1, 1}, 1, false}, {{0, 0, 0}, 0, false}, {{1, 1, 0}, 1, true}, {{0, 7, 0}, 0, true},
      {{1, -1, 1}, 1, true}, {{1, 1, 1}, 0, true},  {{0, 0, 0}, 2, true}, {{}, 1, false},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> block;
    for (std::int16_t value : c.stored) {
      auto bytes = Pattern();
      MessagePointerRecord(bytes).setFlag(kEchoFlagOffset, value);
      block.insert(block.end(), bytes.begin(), bytes.end());
    }
    std::vector<std::byte> before = block;
    EXPECT_EQ(ApplyFlagChangeToBlock(block, kEchoFlagOffset, c.status), c.changed)
        << "status " << c.status << " over " << c.stored.size() << " records";
    // The answer must agree with the bytes, since false says that there is nothing to write.
    EXPECT_EQ(!std::equal(block.begin(), block.end(), before.begin()), c.changed);
  }
}

}  // namespace
}  // namespace msgbase
