// zapmark-list --preview: what a zapmark run with the given parameters would do, changing nothing.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "host/files.h"

namespace lister {

// With --strict, the status of a line that zapmark would carry out (0 or 6) but reads
// leniently: a number that is none, a value read as every message, a missing main directory,
// a flag word, or a parameter it ignores. zapmark itself never ends with it.
inline constexpr int kLenientLine = 10;

// What zapmark would do with its parameters, changing nothing: how it reads each switch
// (where a lenient reading took effect, and each parameter it ignores), then zapmark's own
// steps as a dry run up to its first write (its refusals, its stop for a work file it cannot
// create, and its wait, which runs its course at once: what would hold it, for how long),
// the records that would change and how the old backup would end it. Returns the exit status
// zapmark would end with, or, with `strict`, kLenientLine for a lenient line it would carry out.
int PreviewRun(std::span<const std::string> zapmarkArguments, bool strict, host::FileSystem& files,
               std::ostream& out);

}  // namespace lister
