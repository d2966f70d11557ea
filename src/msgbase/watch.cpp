// The run's looks at its files, each a guarded operation that stops the run if the host
// cannot answer.
#include "msgbase/watch.h"

namespace msgbase {

using runtime::GuardedOperation;

bool PointerFileStandsUnderItsName(const ConferenceFiles& files, runtime::Run& run) {
  bool leads = false;
  run.Guard(run.files().LeadsTo(files.directory, files.pointerIn, files.pointerLock, leads),
            GuardedOperation::kCheckPointerFile);
  return leads;
}

bool PointerFileUnchanged(ConferenceFiles& files, runtime::Run& run) {
  bool unchanged = false;
  run.Guard(run.files().Unchanged(files.pointerLock, unchanged),
            GuardedOperation::kCheckPointerFile);
  return unchanged && PointerFileStandsUnderItsName(files, run);
}

bool ConferenceLockStands(const ConferenceFiles& files, runtime::Run& run) {
  if (files.lockIn.empty() || !files.conferenceLock.IsHeld()) {
    return true;
  }
  bool leads = false;
  run.Guard(run.files().LeadsTo(files.directory, files.lockIn, files.conferenceLock, leads),
            GuardedOperation::kCheckPointerFile);
  return leads;
}

bool WriterAt(const host::Lock& lock, runtime::Run& run) {
  bool came = false;
  if (run.files().WriterCame(lock, came) != host::kDone || came) {
    return true;
  }
  bool open = false;
  return run.files().WriterHasOpen(lock, open) != host::kDone || open;
}

bool WrittenSinceWatch(host::Lock& lock, runtime::Run& run) {
  bool unchanged = false;
  if (run.files().Unchanged(lock, unchanged) != host::kDone || !unchanged) {
    return true;
  }
  bool open = false;
  return run.files().WriterHasOpen(lock, open) != host::kDone || open;
}

}  // namespace msgbase
