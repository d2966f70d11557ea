// The watch on other writers, and the update's looks at its files, each a guarded operation
// that stops the run if the host cannot answer.
#include "msgbase/watch.h"

#include "msgbase/update_transaction.h"

namespace msgbase {

using runtime::GuardedOperation;

bool UpdateTransaction::PointerFileStandsUnderItsName() {
  bool leads = false;
  run_.Guard(run_.files().LeadsTo(names_.directory, names_.pointerIn, pointerWatch_.hold(), leads),
             GuardedOperation::kCheckPointerFile);
  return leads;
}

bool UpdateTransaction::PointerFileUnchanged() {
  bool unchanged = false;
  run_.Guard(pointerWatch_.Unchanged(unchanged), GuardedOperation::kCheckPointerFile);
  return unchanged && PointerFileStandsUnderItsName();
}

bool UpdateTransaction::ConferenceLockStands() {
  if (names_.lockIn.empty() || !conferenceLock_.IsHeld()) {
    return true;
  }
  bool leads = false;
  run_.Guard(run_.files().LeadsTo(names_.directory, names_.lockIn, conferenceLock_, leads),
             GuardedOperation::kCheckPointerFile);
  return leads;
}

bool WriterWatch::WriterAt() const {
  bool came = false;
  if (fs_.WriterCame(hold_, came) != host::kDone || came) {
    return true;
  }
  bool open = false;
  return fs_.WriterHasOpen(hold_, open) != host::kDone || open;
}

bool WriterWatch::WrittenSince() {
  bool unchanged = false;
  if (fs_.Unchanged(hold_, unchanged) != host::kDone || !unchanged) {
    return true;
  }
  bool open = false;
  return fs_.WriterHasOpen(hold_, open) != host::kDone || open;
}

}  // namespace msgbase
