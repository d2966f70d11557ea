// zapmark-list --check: what would make the next zapmark run on a conference fail or surprise.
#pragma once

#include <ostream>

#include "host/files.h"
#include "lister/list_options.h"

namespace lister {

// Everything that would make the next zapmark run on the conference fail or surprise, each
// with its fix in one line, changing nothing. Returns 0 only when a run would succeed.
int CheckConference(const ListOptions& options, host::FileSystem& files, std::ostream& out);

// The same for every conference in the board's MWORK (every Mnnnn.PTR, and every Mnnnn.BKT or
// Mnnnn.TGL left without one, in any letter case), in the order of their numbers, then a line
// for the board. Returns 0 only when a run would succeed on each of them.
int CheckBoard(const ListOptions& options, host::FileSystem& files, std::ostream& out);

}  // namespace lister
