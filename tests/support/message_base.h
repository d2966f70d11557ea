// Pointer files for tests: records with a distinct byte pattern, so that any byte moved or
// changed by mistake shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "msgbase/block_buffer.h"

namespace testing_support {

inline constexpr std::size_t kRecord = 158;
inline constexpr std::size_t kEcho = 118;
inline constexpr std::size_t kPrivate = 122;
inline constexpr std::size_t kDelete = 124;
inline constexpr std::size_t kReceived = 126;
inline constexpr std::size_t kPermanent = 128;
inline constexpr std::size_t kNumber = 150;

// One record numbered `number`, every other byte drawn from `seed` and its position.
std::string MakeRecord(std::int32_t number, unsigned seed);
// A record for each number, in the order given.
std::string MakeRecords(const std::vector<std::int32_t>& numbers);

std::int16_t Field16(const std::string& records, std::size_t record, std::size_t offset);
void SetField16(std::string& records, std::size_t record, std::size_t offset, std::int16_t value);

// The pass's blocks: the first of kFirstBlockRecords records, each later one of kBlockRecords.
// The block that holds a record, counted from 0, and where a block starts, in records.
inline std::size_t PassBlockOf(std::size_t record) {
  return record < msgbase::kFirstBlockRecords
             ? 0
             : 1 + (record - msgbase::kFirstBlockRecords) / msgbase::kBlockRecords;
}
inline std::size_t PassBlockStart(std::size_t block) {
  return block == 0 ? 0 : msgbase::kFirstBlockRecords + (block - 1) * msgbase::kBlockRecords;
}

// A board directory "bbs" with its MWORK directory under a test directory.
struct Board {
  explicit Board(const std::filesystem::path& root, const std::string& mworkName = "MWORK")
      : directory(root / "bbs"), mwork(directory / mworkName) {
    std::filesystem::create_directories(this->mwork);
  }
  std::filesystem::path directory;
  std::filesystem::path mwork;
};

}  // namespace testing_support
