// The update's looks at its files, each a guarded operation that stops the run if the host
// cannot answer.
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

}  // namespace msgbase
