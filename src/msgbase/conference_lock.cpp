#include "msgbase/conference_lock.h"

namespace msgbase {

host::DosError OpenLocked(host::FileSystem& files, host::Clock& clock, const LockRequest& request,
                          host::File& file, host::Lock& lock, LockOutcome& outcome,
                          host::DosError& openError) {
  std::int64_t start = request.since.value_or(clock.Milliseconds());
  for (;;) {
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
      // given the name to its new pointer file meanwhile. A run then holds off other
      // programs' writers, unless one has the file open for writing already.
      bool taken = false;
      host::DosError error = files.TryLock(file, request.mode, lock, taken);
      bool leads = false;
      if (error == host::kDone && taken) {
        error = files.LeadsTo(request.directory, request.name, lock, leads);
      }
      bool writerOpen = false;
      if (error == host::kDone && taken && leads && request.holdOffWriters) {
        error = files.HoldOffWriters(lock, writerOpen);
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
      if (taken && !leads) {
        continue;  // the name moved on to another file: lock that one at once
      }
    }
    // 3. Held by another: wait a moment, for as long as the wait may last.
    if (clock.Milliseconds() - start >= kLockWaitMilliseconds) {
      outcome = LockOutcome::kInUse;
      return host::kDone;
    }
    if (request.whileWaiting) {
      request.whileWaiting();
    }
    clock.Sleep(kLockRetryMilliseconds);
  }
}

}  // namespace msgbase
