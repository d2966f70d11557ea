/*
 * Builds records whose bytes depend on seed and position, and reads or writes their 16-bit fields,
 * low byte first.
 */
#include "support/message_base.h"

namespace testing_support {

std::string MakeRecord(std::int32_t number, unsigned seed) {
  std::string record(kRecord, '\0');
  for (std::size_t i = 0; i < kRecord; ++i) {
    // 13 is odd, so no value repeats among a record's pattern bytes; seed 1 starts 102, 115, 128.
    record[i] = static_cast<char>((static_cast<std::size_t>(seed) * 97U + i * 13U + 5U) & 0xFFU);
  }
  auto bits = static_cast<std::uint32_t>(number);
  for (std::size_t i = 0; i < 4; ++i) {
    // Number 258 is stored as 2, 1, 0, 0.
    record[kNumber + i] = static_cast<char>((bits >> (8 * i)) & 0xFFU);
  }
  return record;
}

std::string MakeRecords(const std::vector<std::int32_t>& numbers) {
  std::string records;
  unsigned seed = 1;
  for (std::int32_t number : numbers) {
    records += MakeRecord(number, seed++);
  }
  return records;
}

std::int16_t Field16(const std::string& records, std::size_t record, std::size_t offset) {
  std::size_t at = record * kRecord + offset;
  auto low = static_cast<unsigned char>(records[at]);
  auto high = static_cast<unsigned char>(records[at + 1]);
  // The step through uint16_t restores the sign: bytes 0xFE 0xFF give -2.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

void SetField16(std::string& records, std::size_t record, std::size_t offset, std::int16_t value) {
  auto bits = static_cast<std::uint16_t>(value);
  std::size_t at = record * kRecord + offset;
  // The record must already be in the string, as indexing does not grow it.
  records[at] = static_cast<char>(bits & 0xFFU);
  records[at + 1] = static_cast<char>(bits >> 8);
}

}  // namespace testing_support
