// DOS names on a host whose file names are case-sensitive.
//
// "\" and "/" both separate components; an empty component (a doubled separator) is
// harmless. Each component is looked up in its directory without regard to the case of ASCII
// letters, an exact spelling winning over any other. A name that begins with a separator
// starts at the root; any other starts at the current directory, and a drive letter is only
// part of the first component.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct ResolvedName {
  std::string path;               // the host path to hand to the system
  bool directoryMissing = false;  // a directory on the way does not exist
};

// Resolves a DOS name. When its last component does not exist and `caseLike` names a stored
// file of the same stem, the new name is spelled in that file's letter case: its stem as
// stored, the extension lower case when the stored extension is, else upper case.
ResolvedName ResolveDosName(std::string_view name, std::string_view caseLike = {});

// The spelling of `component` in the letter case of the file `caseLike`; `component` as it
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
