// What zapmark-list shows: a conference's pointer file record by record, or what differs
// between it and its backup. Files are only ever opened for reading, and read in blocks.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "host/clock.h"
#include "host/files.h"
#include "lister/list_options.h"

namespace lister {

// Holds a shared lock on the pointer file while it reads, waiting while a zapmark run holds the
// conference (status 1 when it holds it for longer than a run would wait).
// Lists the pointer file (or, with options.changed, its differences from the backup) on
// `out`; problems go to `errors`. Returns the exit status.
int ListConference(const ListOptions& options, host::FileSystem& files, host::Clock& clock,
                   std::ostream& out, std::ostream& errors);

}  // namespace lister
