// A run's hold on a file against other programs: the lock that keeps other runs out, the hold
// that makes other programs' writers wait, and the watch that tells whether anyone changed the
// file meanwhile.
#pragma once

#include "host/file_types.h"

namespace host {

class Holds {
 public:
  virtual ~Holds() = default;

  // Tries once, without waiting, to lock the open file. `taken` is false when another process
  // holds a lock that conflicts with the mode. The lock stays when the file is closed, and it
  // holds the file only for reading, whatever the file was opened for.
  virtual DosError TryLock(const File& file, LockMode mode, Lock& lock, bool& taken) = 0;
  // Lets go of the lock, and of any writers it holds off; nothing is left to fail the run.
  virtual void Unlock(Lock& lock) = 0;
  // Where the host can, holds off every other program's open of the locked file for writing
  // (and for a writable mapping) until the run lets it go: the opener waits. `writerOpen` says
  // that another program has the file open for writing or mapped writable now; then nothing
  // is held off. Where the host cannot tell (no lease for this process or file system, or a
  // host whose opens share no writing anyway), nothing is held off and `writerOpen` is false.
  virtual DosError HoldOffWriters(Lock& lock, bool& writerOpen) = 0;
  // Whether another program's open for writing waits on the lock's hold: it has found the
  // file, and it writes into that file once it is let go. False when nothing is held off.
  virtual DosError WriterWaits(const Lock& lock, bool& waits) = 0;
  // Lets waiting writers go on, and holds off no more; the lock itself stays.
  virtual void LetWritersGo(Lock& lock) = 0;
  // Begins to watch the locked file for other programs' changes: notes its version.
  virtual DosError Watch(Lock& lock) = 0;
  // Whether nothing wrote, truncated or replaced the locked file since Watch. When a writer
  // waits on the lock's hold, the answer is no, and the writer is let go on at once.
  virtual DosError Unchanged(Lock& lock, bool& unchanged) = 0;
};

}  // namespace host
