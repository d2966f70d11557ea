// The note a run leaves in the conference's lock file while it gives the pointer name back by
// renames (links without an exchange, or neither): the old records, which a board wrote after
// the publish, are under the backup name and about to take the pointer name back from the new
// ones. A run killed before it was done leaves names that the files alone cannot tell from a
// finished publish with an older backup beside it; the note tells the next run, which finishes
// the give-back, so that the board's write ends in the pointer file.
#pragma once

#include <string>
#include <string_view>

#include "host/files.h"

namespace msgbase {

// The note for the old records' file (under the backup name) and the new records' file (under
// the pointer name), with the time the new records were last written: a file made later that
// happens to get their number back is never taken for them.
std::string GiveBackNote(const host::FileIdentity& oldRecords, const host::FileFacts& newRecords);

enum class GiveBack {
  kNone,        // no such note
  kUnfinished,  // the names stand as the note says: the old records take the pointer name
  kOver,        // the note's names have changed since (the give-back was done, or the sysop
                // mended them): the note only goes
};

// What the note says of the conference's names as they stand now.
GiveBack GiveBackLeft(host::FileSystem& fs, const host::Directory& directory, std::string_view note,
                      std::string_view pointerName, std::string_view backupName);

}  // namespace msgbase
