// The block in which the pass and zapmark-list read a pointer file: its size and its memory.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "msgbase/pointer_record.h"

namespace msgbase {

// Records per block of the pass: whole records and whole 4 KiB pages, just under 1 MiB, so
// that the pass streams in large transfers with memory that does not grow with the file, and
// every block starts where a file system that shares extents can share it.
inline constexpr std::size_t kBlockRecords = 6144;
inline constexpr std::size_t kBlockBytes = kBlockRecords * kRecordSize;
static_assert(kBlockBytes % 4096 == 0);
// The first block of a pass is a third of the others, whole pages as well: a run on one
// message near the start of the file reads no more than that.
inline constexpr std::size_t kFirstBlockRecords = kBlockRecords / 3;
static_assert(kFirstBlockRecords * kRecordSize % 4096 == 0);

// The memory of one block, on a page boundary: a large buffer where the allocator puts it,
// 16 bytes past one, makes every read from the page cache several times slower.
class BlockBuffer {
 public:
  BlockBuffer();
  std::span<std::byte> bytes() const { return {bytes_.get(), kBlockBytes}; }

 private:
  struct Release {
    void operator()(std::byte* bytes) const;
  };
  std::unique_ptr<std::byte[], Release> bytes_;
};

}  // namespace msgbase
