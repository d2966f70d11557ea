// The run's looks at the pointer file: whether another program changed, replaced or is about
// to write into the file the pass read.
#pragma once

#include "msgbase/conference_files.h"
#include "runtime/run.h"

namespace msgbase {

// Whether the pointer file that the pass read still stands under its name, as it stood when
// the pass began, and no other program's writer waits to write into it.
bool PointerFileUnchanged(ConferenceFiles& files, runtime::Run& run);

// Whether another program's open for writing found the old pointer file and waits on the
// run's hold of it: let go, it would write into the backup.
bool WriterFoundOldFile(const ConferenceFiles& files, runtime::Run& run);

}  // namespace msgbase
