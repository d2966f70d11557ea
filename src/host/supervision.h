// A root run that takes a board's rights, watched by a process the board cannot reach, so that
// whatever the board does to the run (it may signal a process with its rights: stop it, hold
// it stopped, kill it) the run ends within its wait budget and the time of its pass.
//
// Calling sequence. Before the run opens its conference it says what the watching process is
// to do (WatchRunAsOwner). Where the process has root's rights and is about to take a user's,
// it splits: the run goes on with the user's rights, and the process that stays root waits
// for it, ending it (a kill that a stopped process cannot ignore) once its bound is spent. The
// run tells the watcher of each pass it starts (with the pointer file's size, so that the
// watcher allows the pass its time) and of its publish, and hands over once its change is for
// good; the watcher
// then writes what the run would have written after that and ends the process. Where nobody
// watches (no root rights given up, or a host that has none), the calls do nothing and the run
// goes on as ever.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "host/file_types.h"

namespace host {

// What the watching process does once the run has gone; each ends the process.
struct RunWatch {
  // How long the run waits in all, from its first try, for a conference that others hold.
  std::int64_t waitMilliseconds = 0;
  // The run handed over with this status: its change is for good, what follows is to be written.
  std::function<void(int status)> handedOver;
  // The run did not complete: the watcher ended it at its bound, or a signal did. It had told
  // that the new records held the pointer name (`published`), which may lag a rename behind
  // the files; `newRecords` is the file that holds them, where the run was about to publish.
  std::function<void(bool published, std::optional<FileIdentity> newRecords)> unfinished;
};

class Supervision {
 public:
  virtual ~Supervision() = default;

  // What the watching process is to do, should the run be watched.
  virtual void WatchRunAsOwner(const RunWatch& /*watch*/) {}
  // A pass over the pointer file begins (its size as it stands, so the watcher allows for it).
  virtual void TellPassing(const File& /*pointer*/) {}
  // In the watching process, once the run has gone: runs `task` in a process of its own with
  // the run's rights, ended after `milliseconds` if it has not ended by then, and gives the
  // status the task's process ended with; none where it was ended, could not run, or nobody
  // watches.
  virtual std::optional<int> RunAsWatchedOwner(const std::function<int()>& /*task*/,
                                               std::int64_t /*milliseconds*/) {
    return std::nullopt;
  }
  // The new records, in the file the lock holds, are about to take the pointer name: the
  // watcher notes which file that is, so that it can ask the files after the run.
  virtual void TellPublishing(const Lock& /*work*/) {}
  // The new records took the pointer name (true), or gave it back to the old ones (false).
  virtual void TellPublished(bool /*published*/) {}
  // The run's change is for good: a watched run hands the rest to the watcher and ends here,
  // without returning; a run that nobody watches returns and goes on.
  virtual void HandOver(int /*status*/) {}
};

}  // namespace host
