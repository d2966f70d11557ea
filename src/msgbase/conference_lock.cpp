// The conference's lock, taken on its lock file, and the pointer file opened and held under it.
#include "msgbase/conference_lock.h"

namespace msgbase {
namespace {

// Where no lock file can be made (the directory may not be written), no file can be made
// beside the pointer file either. A read-only volume refused the pointer file's open already.
bool NoLockCanBeMade(host::DosError error) {
  return error == host::kAccessDenied;
}

}  // namespace

host::DosError OpenLocked(host::FileSystem& files, host::Clock& clock, const LockRequest& request,
                          host::File& file, WriterWatch& watch, host::Lock& lock,
                          LockOutcome& outcome, host::DosError& openError) {
  std::int64_t start = request.since.value_or(clock.Milliseconds());
  for (;;) {
    bool taken = false;
    bool leads = false;
    // 1. The file under the name, opened as the caller needs it. A host whose opens share no
    // writing refuses it while another program has it open for writing: it is in use.
    openError =
        files.Open(request.directory, request.name, request.recordSize, request.access, file);
    if (openError != host::kDone && openError != host::kSharingViolation) {
      outcome = LockOutcome::kNotOpened;
      return host::kDone;
    }
    if (openError == host::kDone) {
      // 2. One try at the conference's lock, through its lock file. Then the pointer file
      // held, and its name followed: a run that held the conference may have
      // given the name to its new pointer file meanwhile. A run then watches for other
      // programs' writers, unless one has the file open for writing already.
      // Names cut short by the switch line's length may leave the lock file no name of its
      // own: the conference goes unlocked then, as where none can be made.
      host::DosError error =
          request.lockName.empty()
              ? host::kAccessDenied
              : files.LockConference(request.directory, request.lockName, file, lock, taken);
      bool unlocked = NoLockCanBeMade(error);
      if (unlocked) {
        error = host::kDone;
        taken = true;
      }
      if (error == host::kDone && taken) {
        error = watch.Begin(file);
      }
      if (error == host::kDone && taken) {
        error = files.LeadsTo(request.directory, request.name, watch.hold(), leads);
      }
      bool writerOpen = false;
      if (error == host::kDone && taken && leads && request.watchWriters) {
        error = watch.NoticeWriters(writerOpen);
      }
      if (error == host::kDone && taken && leads && !writerOpen) {
        outcome = LockOutcome::kLocked;
        return host::kDone;
      }
      watch.Stop();
      files.Unlock(lock);
      static_cast<void>(files.Close(file));
      if (error != host::kDone) {
        return error;
      }
    }
    // 3. Held by another, or a name moved on to another file (that one is had at once): try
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

bool ConferenceHeld(host::FileSystem& files, const host::Directory& directory,
                    std::string_view lockName, std::string& holder, const host::File* pointer) {
  holder.clear();
  bool replaced = false;
  if (pointer != nullptr &&
      files.WouldReplaceLockFile(directory, lockName, *pointer, replaced) == host::kDone &&
      replaced) {
    return false;
  }
  host::File lockFile;
  if (files.Open(directory, lockName, 1, host::Access::kForReading, lockFile) != host::kDone) {
    return false;
  }
  host::Lock lock;
  bool taken = false;
  bool looked = files.TryLock(lockFile, host::LockMode::kExclusive, lock, taken) == host::kDone;
  files.Unlock(lock);
  if (host::OtherPrograms* others = files.Can().otherPrograms; looked && !taken && others) {
    holder = others->HolderOf(lockFile);
  }
  static_cast<void>(files.Close(lockFile));
  return looked && !taken;
}

}  // namespace msgbase
