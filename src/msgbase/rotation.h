// The end of the work on a conference: the work file becomes the pointer file, and the old
// pointer file the one backup.
#pragma once

#include "msgbase/conference_files.h"
#include "runtime/run.h"

namespace msgbase {

enum class Rotation {
  kDone,       // the new records are the pointer file, the old ones the backup
  kPassAgain,  // another program changed or held the pointer file: the pass must be made again
};

// Closes both files, deletes the old backup (a failure only warns, once a run, and makes the
// exit status 6), looks once more for other programs' changes, and puts the new records in
// the pointer file's place with the old ones as the backup. Where the file system has links
// or an exchange, at no moment does the conference lack a pointer file of complete records.
// When another program replaced the pointer file, or has opened it to write into it, just
// before the new records took its name, the name stays with (or goes back to) that program's
// file, and the caller passes again.
[[nodiscard]] Rotation RotateFiles(ConferenceFiles& files, runtime::Run& run);

}  // namespace msgbase
