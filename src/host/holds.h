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

// Runs against runs: the conference's lock, on its lock file, and the note a run leaves there.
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

// The watch on other programs' writers of an open file, through a hold that keeps nobody out.
class WriterWatches {
 public:
  virtual ~WriterWatches() = default;

  // Takes hold of the open file for the watches below, through a handle of the hold's own that
  // stays when the file's own is closed. It keeps nobody out; Unlock lets it go.
  virtual DosError Hold(const File& file, Lock& lock) = 0;
  // Where the host can, begins to notice every other program's open of the locked file for
  // writing (and for a writable mapping): such an open goes on at once, whatever the run is
  // doing, and WriterCame says so from then on. `writerOpen` says that another program has
  // the file open for writing or mapped writable now; then nothing is noticed. Where the host
  // cannot tell (no lease for this process or file system, or a host whose opens share no
  // writing anyway), nothing is noticed and `writerOpen` is false. Called again after a writer
  // came, it begins anew.
  virtual DosError WatchWriters(Lock& lock, bool& writerOpen) = 0;
  // Whether another program opened the file for writing since WatchWriters, or before a watch
  // let go since Watch, or a stop at the terminal let the watch go (a writer may have come
  // meanwhile). False when nothing is watched and none came.
  virtual DosError WriterCame(const Lock& lock, bool& came) = 0;
  // Whether any program has the locked file open for writing or mapped writable at this
  // moment, an open still under way included: it found the file and writes into it, whatever
  // name the file bears by then. False where the host cannot tell.
  virtual DosError WriterHasOpen(const Lock& lock, bool& open) = 0;
  // Notices writers no more, for a while that a write may take long (a flush): another
  // program's write meanwhile then shows in the file's version instead, and a writer that came
  // before is remembered until the next Watch. Where the file's times cannot tell of a write
  // (whole seconds), the watch stays. Only a hint: nothing here can fail the run.
  virtual void PauseWatchingWriters(Lock& lock) = 0;
  // Notices writers no more; the lock itself stays.
  virtual void StopWatchingWriters(Lock& lock) = 0;
  // Begins to watch the locked file for other programs' changes: notes its version, and
  // forgets the writers that came before.
  virtual DosError Watch(Lock& lock) = 0;
  // Whether nothing wrote, truncated or replaced the locked file since Watch, and no writer came
  // since then.
  virtual DosError Unchanged(Lock& lock, bool& unchanged) = 0;
};

class Holds : public ConferenceLocks, public WriterWatches {
 public:
  // Lets go of a lock or a hold, and of its watch for writers; nothing is left to fail the run.
  virtual void Unlock(Lock& lock) = 0;
};

}  // namespace host
