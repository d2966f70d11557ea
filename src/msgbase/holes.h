// Passing over the records that lie in a hole of a file: zeros, which take no room on the disk
// and hold no message, so that a file of many holes is read no more than its data. The update
// pass, its pass again over both files, the listing and the preview all pass over holes this
// way.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "host/files.h"

namespace msgbase {

// Where data next lies in the files, from a record's start `at`, within `size` bytes.
struct DataAhead {
  // The start of the first record, at or past `at`, that holds data in any of the files (or
  // `at` where none lies ahead in a hole): the whole records before it lie in a hole of every
  // file. At most `size`, rounded down to a record's start.
  std::uint64_t start = 0;
  // Where the first data that starts there ends in any of the files; host::kNoData where it
  // runs to `size` or past it.
  std::uint64_t end = host::kNoData;
};

// The data ahead in the files, as the host's table of holes tells (FileSystem::Can); where it
// has none, every byte is data.
DataAhead FindDataAhead(host::Holes* holes, std::initializer_list<const host::File*> of,
                        std::uint64_t at, std::uint64_t size);

// The records from `from` up to the one that holds the byte before `end`: as many as a block
// reads to take in the data and no more. host::kNoData where `end` is.
std::uint64_t RecordsUpTo(std::uint64_t end, std::uint64_t from);

}  // namespace msgbase
