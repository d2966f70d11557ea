// The spellings a directory open as a descriptor holds, for DOS names found without regard to
// letter case (host/dos_names.h holds the rules, which read no directory).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The names of the open directory, in byte order; none when it cannot be read.
std::vector<std::string> ListDirectory(int directory);

// The spelling under which the open directory holds a DOS name component: the exact one
// first, else the first other in byte order; nothing when it holds none. Where the name has
// few letters each spelling is looked for in turn, so that a large directory is never read;
// the directory is read, once, into `listing` where the name has many letters or where the
// file system finds a name in any spelling (FUSE volumes), which then needs the stored one.
std::optional<std::string> FindSpelling(int directory, std::string_view component,
                                        std::optional<std::vector<std::string>>& listing);

}  // namespace host
