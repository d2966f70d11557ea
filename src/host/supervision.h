// The watch over a root run that takes a board's rights, by a process the board cannot reach,
// so that whatever the board does to the run (it may signal a process with its rights: stop
// it, hold it stopped, kill it) the run ends within its wait budget and the time of its pass.
//
// Calling sequence. The run starts its watcher at the step where it stops being root
// (RootRights::StartWatcher, with what the watcher is to do), just before it takes the board's
// rights; from then on the run is watched and `Identity::Supervisor` gives the watch. The run
// tells the watcher of each pass it starts (with the pointer file's size, so that the watcher
// allows the pass its time) and of its publish, and hands over once its change is for good;
// the watcher then writes what the run would have written after that and ends the process. A
// run that nobody watches has no Supervisor and tells nobody. What passes between the two
// processes is written down beside the POSIX watcher (host/posix/run_watcher.h).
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

// The run's side of the watch.
class Supervision {
 public:
  virtual ~Supervision() = default;

  // A pass over the pointer file begins (its size as it stands, so the watcher allows for it).
  virtual void TellPassing(const File& pointer) = 0;
  // The new records, in the file the lock holds, are about to take the pointer name: the
  // watcher notes which file that is, so that it can ask the files after the run.
  virtual void TellPublishing(const Lock& work) = 0;
  // The new records took the pointer name (true), or gave it back to the old ones (false).
  virtual void TellPublished(bool published) = 0;
  // The run's change is for good: the run hands the rest to the watcher and ends here, without
  // returning.
  [[noreturn]] virtual void HandOver(int status) = 0;
};

}  // namespace host
