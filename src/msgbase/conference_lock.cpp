// The conference's lock, taken on the file that bears the pointer file's name.
#include "msgbase/conference_lock.h"

namespace msgbase {

host::DosError OpenLocked(host::FileSystem& files, host::Clock& clock, const LockRequest& request,
                          host::File& file, host::Lock& lock, LockOutcome& outcome,
                          host::DosError& openError) {
  std::int64_t start = request.since.value_or(clock.Milliseconds());
  for (;;) {
    bool taken = false;
    bool leads = false;
    // 1. The file under the name, opened as the caller needs it. A host whose opens share no
    // writing refuses it while another program has it open for writing: it is in use.
    openError =
        request.access == FileAccess::kForUpdate
            ? files.OpenExisting(request.directory, request.name, request.recordSize, file)
            : files.OpenForReading(request.directory, request.name, request.recordSize, file);
    if (openError != host::kDone && openError != host::kSharingViolation) {
      outcome = LockOutcome::kNotOpened;
      return host::kDone;
    }
    if (openError == host::kDone) {
      // 2. One try at the lock, and the name followed: a run that held the file may have
      // given the name to its new pointer file meanwhile. A run then watches for other
      // programs' writers, unless one has the file open for writing already.
      host::DosError error = files.TryLock(file, request.mode, lock, taken);
      if (error == host::kDone && taken) {
        error = files.LeadsTo(request.directory, request.name, lock, leads);
      }
      bool writerOpen = false;
      if (error == host::kDone && taken && leads && request.watchWriters) {
        error = files.WatchWriters(lock, writerOpen);
      }
      if (error == host::kDone && taken && leads && !writerOpen) {
        outcome = LockOutcome::kLocked;
        return host::kDone;
      }
      files.Unlock(lock);
      static_cast<void>(files.Close(file));
      if (error != host::kDone) {
        return error;
      }
    }
    // 3. Held by another, or the name moved on to another file (lock that one at once): try
    // again, for as long as the wait may last.
    if (clock.Milliseconds() - start >= kLockWaitMilliseconds) {
      outcome = LockOutcome::kInUse;
      return host::kDone;
    }
    bool movedOn = openError == host::kDone && taken && !leads;
    if (!movedOn) {
      if (request.whileWaiting) {
        request.whileWaiting();
      }
      clock.Sleep(kLockRetryMilliseconds);
    }
    if (request.beforeTryingAgain) {
      request.beforeTryingAgain();
    }
  }
}

}  // namespace msgbase
