// DOS names on a host whose file names are case-sensitive: a name component is found in its
// directory without regard to the case of ASCII letters, an exact spelling winning over any
// other, and a file still to be made takes the letter case of another.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The spelling of `component` in the letter case of the file `caseLike`: its stem as stored,
// the extension lower case when the stored extension is, else upper case; `component` as it
// is when the stems differ. Pure.
std::string SpellLike(std::string_view component, std::string_view caseLike);

// The entry of a directory listing that a DOS name component names: the exact spelling if
// the listing holds it, else the first other spelling in byte order, else nothing. Pure.
std::optional<std::string> StoredSpelling(const std::vector<std::string>& names,
                                          std::string_view component);

// Every spelling of `name` that differs from it only in the case of ASCII letters, itself
// included, in byte order; nothing when it has more than `mostLetters` letters. A name can be
// looked for under each of these instead of reading a large directory. Pure.
std::vector<std::string> CaseVariants(std::string_view name, std::size_t mostLetters);

#ifndef _WIN32
// The names of the open directory, in byte order; none when it cannot be read.
std::vector<std::string> ListDirectory(int directory);

// The spelling under which the open directory holds a DOS name component: the exact one
// first, else the first other in byte order; nothing when it holds none. Where the name has
// few letters each spelling is looked for in turn, so that a large directory is never read;
// the directory is read, once, into `listing` where the name has many letters or where the
// file system finds a name in any spelling (FUSE volumes), which then needs the stored one.
std::optional<std::string> FindSpelling(int directory, std::string_view component,
                                        std::optional<std::vector<std::string>>& listing);
#endif

}  // namespace host
