// Opening a conference for a run, and opening it again when the run starts over.
#pragma once

#include "cmdline/run_options.h"
#include "msgbase/conference_files.h"
#include "runtime/run.h"

namespace msgbase {

// Finds the conference's directory, locks the conference, waiting while another run holds it
// (status 9 when it holds it for too long), opens the existing pointer file or refuses with
// status 2, then creates the work file beside it. Stops the run if the work file cannot be
// created.
ConferenceFiles OpenConferenceFiles(const cmdline::RunOptions& options, runtime::Run& run);

// The work file goes, while the run still holds the conference; a work file that cannot be
// removed is harmless, since the next run replaces it.
void RemoveWorkFile(ConferenceFiles& files, runtime::Run& run);

// Another program changed the pointer file: the work file goes, the conference is let go for
// a moment that grows with each pass, and the run locks it and opens its files again.
void StartOver(const cmdline::RunOptions& options, ConferenceFiles& files, runtime::Run& run,
               int pass);

}  // namespace msgbase
