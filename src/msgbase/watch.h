// The run's looks at the pointer file and the work file: whether another program changed,
// replaced or opened for writing the file the pass read, or the file the run is publishing.
// Each only asks.
#pragma once

#include "host/files.h"
#include "msgbase/conference_files.h"
#include "runtime/run.h"

namespace msgbase {

// Whether the pointer file's name still leads to the file the pass read.
bool PointerFileStandsUnderItsName(const ConferenceFiles& files, runtime::Run& run);

// Whether the pointer file that the pass read still stands under its name, as it stood when
// the pass began, and no other program has opened it for writing since.
bool PointerFileUnchanged(ConferenceFiles& files, runtime::Run& run);

// Whether the conference's lock file still stands under its name: a run that found it open to
// others may have put a new one in its place, and hold that. True where the conference went
// unlocked (no lock file can be made).
bool ConferenceLockStands(const ConferenceFiles& files, runtime::Run& run);

// Whether another program opened the locked file for writing since the run began to watch it
// for writers, or holds it open for writing now, an open still under way included: what
// such a program writes goes into that file, whatever name it bears by then. False where the
// host gives no means to tell; true where it fails to answer, so that a run that has published
// never stops for a question, and never counts on an answer it did not get.
bool WriterAt(const host::Lock& lock, runtime::Run& run);

// The same for a file that the run no longer watches for writers: whether anything wrote,
// truncated or replaced it since Watch, or a writer has it open now; true where the host
// fails to answer.
bool WrittenSinceWatch(host::Lock& lock, runtime::Run& run);

}  // namespace msgbase
