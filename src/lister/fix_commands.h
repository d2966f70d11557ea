// The fixes zapmark-list --check gives, as commands for the host's shell that work when pasted:
// full paths, each quoted as one word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/file_types.h"

namespace lister {

// The file's full path, for a command: the directory as found, the name as stored there.
std::string FullPath(const host::Directory& directory, std::string_view name);

// The path quoted as one word of the shell, whatever it holds.
std::string Quoted(std::string_view path);

std::string MakeWritable(std::string_view path);
std::string RemoveFile(std::string_view path);
std::string CutTo(std::string_view path, std::uint64_t size);
// Copies the file with its mode and owner, and makes the copy writable where `writable`.
std::string CopyBack(std::string_view from, std::string_view to, bool writable);
std::string Rename(std::string_view from, std::string_view to);
// Appends the bytes of `from` to the end of `to`.
std::string AppendTo(std::string_view from, std::string_view to);

// The fix as the user whose rights the check took (a check started as root in a board's
// directory), so that a sysop who pastes it as root follows no link the board put on the
// way since: a command built above runs through runuser as that user, a comment after it
// kept; a fix in words, or one with no user, stays as it is.
std::string AsUser(std::string_view user, const std::string& fix);

}  // namespace lister
