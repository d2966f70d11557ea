// The names a publish of two renames leaves when another program made a new pointer file in
// the moment between them (a board that creates the file when it finds none): the new
// records under the work name, the old ones under the backup name, the previous backup set
// aside, and the other program's file under the pointer name. The run notes the first two in
// the conference's lock file, so that every run after it, and zapmark-list --check, can tell
// that state from a work file left by a run that stopped, and none ever completes over it.
#pragma once

#include <string>
#include <string_view>

#include "host/files.h"

namespace msgbase {

// The note for the new records' and the old records' files.
std::string GapNote(const host::FileIdentity& newRecords, const host::FileIdentity& oldRecords);

// Whether the conference's names stand as the note says: the work name leads to the new
// records, the backup name to the old ones, and the pointer name to a file that is neither.
// False for an empty note, one that no run of this program left, or names that have changed
// since (the sysop has mended it).
bool GapLeft(host::FileSystem& fs, const host::Directory& directory, std::string_view note,
             std::string_view pointerName, std::string_view workName, std::string_view backupName);

}  // namespace msgbase
