// How zapmark-list words a count and a DOS error in what it reports.
#pragma once

#include <cstdint>
#include <string>

#include "host/files.h"

namespace lister {

// "1 record", "3 records": the count and the noun, plural when the count is not one.
std::string Counted(std::uint64_t count, const char* noun);

// What a DOS error means for a file that zapmark-list opens or reads, in a few words.
std::string DescribeError(host::DosError error);

}  // namespace lister
