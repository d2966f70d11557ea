// A run's holds on its files against other programs, in two tables: the conference's lock,
// which keeps other runs out (runs against runs), and the watch on other programs' writers of
// a file, which keeps nobody out and never makes them wait: a version of the file, and where
// the host has them, leases that tell of every open for writing and a look at who has the
// file open for writing now. The update asks the watch one question through
// msgbase::WriterWatch: did anyone write this file, or open it for writing, since I began to
// look?
#pragma once

#include <string>
#include <string_view>

#include "host/file_types.h"

namespace host {

// Runs against runs: the conference's lock, on its lock file (the note a run may leave there is
// a table of its own, notes.h).
class ConferenceLocks {
 public:
  virtual ~ConferenceLocks() = default;

  // Tries once, without waiting, to lock the conference: an exclusive lock on its lock file,
  // `name` in the directory, which is opened without following a link, and made if there is
  // none, with the owner and group of the open pointer file and a mode that lets nobody open
  // it but those who may write the pointer file. One that others could open, or that is not a
  // regular file, is replaced by a new one first (on a file system that holds no modes, it is
  // kept: nothing better can be had there). The file is never removed. `taken` is false when
  // another process holds the lock; a directory where the file cannot be made fails with 5.
  virtual DosError LockConference(const Directory& directory, std::string_view name,
                                  const File& pointer, Lock& lock, bool& taken) = 0;
  // Whether LockConference would replace the lock file that stands under the name now rather
  // than lock it, whoever holds it: a look that changes nothing. False where there is none.
  virtual DosError WouldReplaceLockFile(const Directory& directory, std::string_view name,
                                        const File& pointer, bool& replaced) = 0;
  // Tries once, without waiting, to lock the open file. `taken` is false when another process
  // holds a lock that conflicts with the mode. The lock stays when the file is closed, and it
  // holds the file only for reading, whatever the file was opened for.
  virtual DosError TryLock(const File& file, LockMode mode, Lock& lock, bool& taken) = 0;
};

// What a watch begins anew: the file's version, or the notice of its writers.
enum class Renewal {
  // Notes the file's version again, and forgets the writers that came before.
  kVersion,
  // Where the host can, notices every other program's open of the file for writing from here
  // on; the version noted before stays.
  kWriters,
};

// What a watch's question looks at. A writer that came (one that the notice of writers saw
// open the file for writing) counts for each.
enum class WatchLook {
  // The file itself: whether anything wrote, truncated or replaced it since its version was
  // noted.
  kFile,
  // Its writers: whether any program has it open for writing or mapped writable now.
  kWriters,
  // Either.
  kFileOrWriters,
};

// How long a watch notices writers no more.
enum class Unnoticed {
  // For a quiet spell that a write may make long (a flush), so that no other program's open
  // waits on it: a write meanwhile shows in the file's version instead, and a writer that came
  // before is remembered until the version is noted again. Where the file's times cannot tell
  // of a write (whole seconds), the notice stays.
  kQuietSpell,
  // For the rest of the watch, at once.
  kForGood,
};

// The watch on other programs' writers of an open file, through a hold that keeps nobody out
// and never makes them wait. Behind it stand what the host has: the file's version (its size,
// times and identity), and where the host has them, leases that tell of every open for writing
// as it happens and a look at who has the file open for writing now. Unlock ends a watch.
class WriterWatches {
 public:
  virtual ~WriterWatches() = default;

  // Begins to watch the open file: takes hold of it through a handle of the watch's own, which
  // stays when the file's own is closed (and goes with the file to the name it is renamed to),
  // and notes its version. No writer is noticed yet (WatchAnew).
  virtual DosError BeginWatch(const File& file, Lock& watch) = 0;
  // Begins the watch anew, as `what` says. For the writers: such an open goes on at once,
  // whatever the run is doing, and counts as a writer that came from then on; `writerOpen`
  // says that another program has the file open for writing or mapped writable now, and then
  // nothing is noticed. Where the host cannot tell (no lease for this process or file system,
  // or a host whose opens share no writing anyway), nothing is noticed and `writerOpen` is
  // false. Asked again after a writer came, the notice begins anew. `writerOpen` is false for
  // the version.
  virtual DosError WatchAnew(Lock& watch, Renewal what, bool& writerOpen) = 0;
  // Whether another program touched the file in the way `look` says since the watch began or
  // last began anew: a writer that came counts, and so does a writer that came before a quiet
  // spell or a stop at the terminal let the notice go (one may have come meanwhile). An open
  // for writing still under way counts as one open now: it found the file and writes into it,
  // whatever name the file bears by then. Where the host cannot tell of writers, they count
  // as none, and only the version answers.
  virtual DosError WrittenSince(const Lock& watch, WatchLook look, bool& written) = 0;
  // Notices writers no more, for as long as `how` says; the watch itself stays. Only a hint:
  // nothing here can fail the run.
  virtual void StopNoticing(Lock& watch, Unnoticed how) = 0;
};

class Holds : public ConferenceLocks, public WriterWatches {
 public:
  // Lets go of a lock or a watch, and of its notice of writers; nothing is left to fail the
  // run.
  virtual void Unlock(Lock& lock) = 0;
};

}  // namespace host
