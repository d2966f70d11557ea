// The update pass: the pointer file copied block by block into the work file, with the
// selected flag changed on the selected records. The pointer file is never written.
#pragma once

#include "cmdline/run_options.h"
#include "msgbase/conference_files.h"
#include "runtime/run.h"

namespace msgbase {

// Copies every record of the pointer file to the work file, in file order, and flushes the
// work file to stable storage. With message 0 the flag changes on every record; otherwise only
// on the first record that carries the message number, and a number that no record carries
// ends the run with status 8 before anything is rotated. When another program changes the
// pointer file meanwhile, or the rotation found it changed (called again after RotateFiles
// asked for it), the pass starts again on the file as it now stands, up to kMostPasses times
// and within the run's one wait, and then ends the run with status 9; the pointer file stays
// as it was, and the backup as it was or deleted.
void UpdatePass(const cmdline::RunOptions& options, ConferenceFiles& files, runtime::Run& run);

}  // namespace msgbase
