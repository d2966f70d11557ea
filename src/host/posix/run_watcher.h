// The watcher of a root run that takes a board's rights: the process that stays root, which the
// board cannot signal, and the run it ends once the run's bound is spent.
//
// The two processes. At the step where the run stops being root, the process forks: the child
// is the run, which goes on to take the board's rights; the parent stays root, and is the
// watcher. Once the run has taken the rights it is tied to the watcher (TieToParent): it is not
// dumpable (no ptrace, and only root may open its descriptors by name) and dies with the
// watcher; a run whose watcher is gone already ends at once.
//
// What passes between them. One pipe, made before the fork and held only by the two of them,
// from the run to the watcher; the board cannot write it. Each message is one write of a fixed
// record (far below the pipe's atomic size); the run never waits on the pipe (a full one, of a
// watcher stopped with the run, loses a pass's note, never the run):
//   kind        fields                           sent
//   passing     bytes: the pointer file's data   as each pass begins; the watcher then allows
//                                                the pass its time, if the wait budget was
//                                                not spent before it began
//   publishing  device, bytes: the work file's   before the new records take the pointer name
//               device and index
//   published   status: 1 the new records hold   after the publish (1) or a give-back (0)
//               the pointer name, 0 not
//   handed over status: the run's exit status    once the run's change is for good; the run
//                                                then ends without writing anything more
// Nothing goes the other way: the watcher reads the run's exit status with waitpid, and ends the
// run with SIGKILL.
//
// What the watcher ends with:
//   the run ended by itself (a refusal, a stop, 8, 9, ^C)     its status, nothing written
//   the run handed over (its change is for good)              RunWatch::handedOver(status)
//   the run killed at its bound, or by any signal before that RunWatch::unfinished(published)
// The run's bound is its wait budget from the split (with a moment to say that it gave up) or,
// once a pass begins within the budget, that pass's time. Time in which the watcher itself was
// stopped (the sysop's Ctrl-Z stops both) is not the run's: the bound moves on by it. A break
// (Ctrl-C, which reaches both) gives the run a moment to end with "^C" by itself; a run held
// stopped is then ended, and the watcher's first line shows the break. After an unfinished run
// the watcher may tidy with the board's rights in a third process (RunAsBoard), which has the
// board's rights on files but keeps root as its real and saved user, so that the board can
// neither kill nor stop it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "host/file_types.h"
#include "host/supervision.h"

namespace host::posix {

// Splits the process: only the run returns, still with root's rights, to take the user's; the
// root process stays in here, watches the run and ends itself as `watch` says. Where no pipe or
// process can be had, returns unsplit and the run goes on unwatched.
void SplitOffWatchedRun(const RunWatch& watch);

// In the run, once it has taken the user's rights: it dies with its watcher, and no process
// with the user's rights may look into it (ptrace, its descriptors opened by name).
void TieRunToWatcher();

// The run's side of the watch, once the run is split off; none in a run nobody watches.
Supervision* WatchOfRun();

// In the watcher: runs `task` in a process with the user's rights on files, not the user's
// signals, ended after `milliseconds`; its exit status, or none where it was ended or could not
// run.
std::optional<int> RunAsBoard(uid_t user, gid_t group, const std::function<int()>& task,
                              std::int64_t milliseconds);

// Acts on files with the user's rights and groups while root stays the process's real and
// saved user, so that no process of the user's may signal it (kill, stop) nor look into it:
// for the watcher's tidying, which the board must not be able to cut short.
DosError ActForUser(uid_t user, gid_t group);

}  // namespace host::posix
