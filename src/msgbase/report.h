// The completion report of a run that succeeded.
#pragma once

#include "cmdline/run_options.h"
#include "runtime/console.h"

namespace msgbase {

// "ZAPMARK operations done." and the sentence that restates what the options asked for.
void CompletionReport(const cmdline::RunOptions& options, runtime::Console& console);

}  // namespace msgbase
