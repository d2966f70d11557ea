// How zapmark-list words a count and a DOS error in what it reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/files.h"

namespace lister {

// "1 record", "3 records": the count and the noun, plural when the count is not one.
std::string Counted(std::uint64_t count, const char* noun);

// What a DOS error means for a file that zapmark-list opens or reads, in a few words.
std::string DescribeError(host::DosError error);

// The board's MWORK directory, or a file in it, as the sysop types it on this host: the main
// directory, "MWORK" and the file's name, joined by the host's separator ('\\' on Windows).
std::string InMwork(std::string_view mainDirectory, std::string_view file = {});

}  // namespace lister
