// Where a file's holes lie, where the host can tell (SEEK_DATA, SEEK_HOLE): bytes in a hole read
// as zeros and take no room on the disk. A host without this table tells of no holes: every
// byte is data.
#pragma once

#include <cstdint>

#include "host/file_types.h"

namespace host {

// FindData's answer where no data follows.
inline constexpr std::uint64_t kNoData = ~std::uint64_t{0};

class Holes {
 public:
  virtual ~Holes() = default;

  // Where the file's next bytes that are not in a hole lie, at or past `offset`: they start at
  // `dataStart` and end at `dataEnd`, where the next hole starts (or the file ends). Where only
  // a hole follows, both are kNoData. Bytes in a hole read as zeros and take no room on the
  // disk. Where the file system tells of no holes, or the question fails, everything from
  // `offset` is data. Only a hint about the layout: nothing here can fail the run.
  virtual void FindData(const File& file, std::uint64_t offset, std::uint64_t& dataStart,
                        std::uint64_t& dataEnd) = 0;
};

}  // namespace host
