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

}  // namespace host
