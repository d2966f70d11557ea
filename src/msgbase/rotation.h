// The end of the work on a conference: the work file becomes the pointer file, the old
// pointer file the one backup, and the report says what was done.
#pragma once

#include "cmdline/run_options.h"
#include "msgbase/update_pass.h"
#include "runtime/run.h"

namespace msgbase {

// Flushes and closes both files, deletes the old backup (a failure only warns and makes the
// exit status 6), and puts the new records in the pointer file's place with the old ones as
// the backup. Where the file system has links or an exchange, at no moment does the
// conference lack a pointer file of complete records.
void RotateFiles(ConferenceFiles& files, runtime::Run& run);

// "ZAPMARK operations done." and the sentence that restates what the options asked for.
void CompletionReport(const cmdline::RunOptions& options, runtime::Console& console);

}  // namespace msgbase
