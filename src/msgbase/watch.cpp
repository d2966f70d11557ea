// The run's looks at the pointer file, each a guarded operation that stops the run if the host
// cannot answer.
#include "msgbase/watch.h"

namespace msgbase {

using runtime::GuardedOperation;

bool PointerFileUnchanged(ConferenceFiles& files, runtime::Run& run) {
  bool unchanged = false;
  run.Guard(run.files().Unchanged(files.pointerLock, unchanged),
            GuardedOperation::kCheckPointerFile);
  bool leads = false;
  if (unchanged) {
    run.Guard(run.files().LeadsTo(files.directory, files.pointerIn, files.pointerLock, leads),
              GuardedOperation::kCheckPointerFile);
  }
  return unchanged && leads;
}

bool WriterFoundOldFile(const ConferenceFiles& files, runtime::Run& run) {
  bool waits = false;
  run.Guard(run.files().WriterWaits(files.pointerLock, waits), GuardedOperation::kCheckPointerFile);
  return waits;
}

}  // namespace msgbase
