// The listing of zapmark-list: a conference's pointer file record by record, or with --changed
// what differs between it and its backup.
#pragma once

#include <ostream>

#include "host/clock.h"
#include "host/files.h"
#include "lister/list_options.h"

namespace lister {

// Lists the pointer file (or, with options.changed, its differences from the backup) on
// `out`; problems go to `errors`. Takes no lock: with options.changed, it opens the pair again
// while runs publish between its opens (status 1 when they do for longer than a run would
// wait). Returns the exit status.
int ListConference(const ListOptions& options, host::FileSystem& files, host::Clock& clock,
                   std::ostream& out, std::ostream& errors);

// Every conference of the board's MWORK that has a pointer file, in number order, listed as
// CSV rows led by the conference (under one header) or as one JSON object each.
int ListBoard(const ListOptions& options, host::FileSystem& files, host::Clock& clock,
              std::ostream& out, std::ostream& errors);

}  // namespace lister
