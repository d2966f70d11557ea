// The signals of the leases: a lease's break, which lets that lease go at once, and the stop at
// a terminal, which lets the leases go first.
#pragma once

#include <csignal>

namespace host::posix {

// The signal by which the kernel tells the run that a writer's open waits on one of its leases
// (set on each lease's descriptor with F_SETSIG): its handler lets that lease go at once, so
// the writer goes on. A lease's break on a descriptor without it comes as SIGIO, whose default
// action ends the process: it is ignored. A stop at a terminal lets the leases go first.
// Called before the first lease is taken; the second call and those after it change nothing.
int LeaseBreakSignal();
void HandleLeaseSignals();

// The signals whose handlers touch the lease table, blocked while the main line changes it.
sigset_t LeaseSignals();

}  // namespace host::posix
