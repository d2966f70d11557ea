// DOS names on a host whose file names are case-sensitive.
//
// "\" and "/" both separate components; an empty component (a doubled separator) is
// harmless. Each component is looked up in its directory without regard to the case of ASCII
// letters, an exact spelling winning over any other. A name that begins with a separator
// starts at the root; any other starts at the current directory, and a drive letter is only
// part of the first component.
#pragma once

#include <string>
#include <string_view>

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

// The directory part of a host path ("." when it has none).
std::string DirectoryOf(std::string_view path);

}  // namespace host
