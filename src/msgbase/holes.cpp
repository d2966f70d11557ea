// Passing over the records that lie in a hole of a file.
#include "msgbase/holes.h"

#include <algorithm>

#include "msgbase/pointer_record.h"

namespace msgbase {

DataAhead FindDataAhead(host::Holes* holes, std::initializer_list<const host::File*> of,
                        std::uint64_t at, std::uint64_t size) {
  if (holes == nullptr) {
    return {.start = at, .end = host::kNoData};
  }
  // Both shrink to the earliest value among the files, so a record is passed over only where every
  // file has a hole.
  std::uint64_t firstData = size;
  std::uint64_t dataEnd = host::kNoData;
  for (const host::File* file : of) {
    std::uint64_t dataStart = 0;
    std::uint64_t end = 0;
    holes->FindData(*file, at, dataStart, end);
    firstData = std::min(firstData, dataStart);
    dataEnd = std::min(dataEnd, end);
  }
  return {.start = std::max(at, firstData - firstData % kRecordSize),
          .end = dataEnd >= size ? host::kNoData : dataEnd};
}

std::uint64_t RecordsUpTo(std::uint64_t end, std::uint64_t from) {
  if (end == host::kNoData) {
    return host::kNoData;
  }
  // Rounds up, so 2 * kRecordSize + 1 bytes take 3 records, and gives at least 1 even when `end`
  // equals `from`. `end` must not lie before `from`: the subtraction is unsigned.
  return std::max<std::uint64_t>((end - from + kRecordSize - 1) / kRecordSize, 1);
}

}  // namespace msgbase
