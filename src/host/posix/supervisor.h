// The split of a root run that takes a board's rights: the run goes on with the board's rights,
// and the process that stays root watches it and ends it once its bound is spent.
#pragma once

#include <sys/types.h>

#include "host/file_types.h"

namespace host::posix {

// Where a watch was asked for, splits the process: only the run returns, still with root's
// rights, to take the user's; the root process stays here, watches the run and ends itself as
// the watch says. Returns at once where no watch was asked for.
void SplitOffWatchedRun(uid_t user, gid_t group);

// In the run, once it has taken the user's rights: it dies with its watcher, and no process
// with the user's rights may look into it (ptrace, its descriptors under /proc).
void TieRunToWatcher();

// Takes the user's rights and groups for good, as a root run in the user's directory does.
DosError TakeUsersRights(uid_t user, gid_t group);

// Acts on files with the user's rights and groups while root stays the process's real and
// saved user, so that no process of the user's may signal it (kill, stop) nor look into it:
// for the watcher's tidying, which the board must not be able to cut short.
DosError ActForUser(uid_t user, gid_t group);

}  // namespace host::posix
