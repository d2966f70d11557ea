// The signal handlers of the leases: a lease's break that lets the lease go at once, the stop at
// a terminal that lets the leases go first, and SIGIO.
#include "host/linux/lease_signals.h"

#include <signal.h>

#include <cerrno>

#include "host/linux/lease_table.h"

namespace host {
namespace {

// A writer's open waits on one of the run's leases: the lease goes at once, and the writer with
// it. The run learns of it when it next asks (WrittenSince).
extern "C" void LetLeaseGoForWriter(int /*signal*/, siginfo_t* info, void* /*context*/) {
  int savedErrno = errno;
  posix::LetLeaseGo(info->si_fd);
  errno = savedErrno;
}

// A stop at the terminal (Ctrl-Z) lets every lease go first, unless the run holds two: then it
// waits until the run lets one go (EndLease).
extern "C" void LetLeasesGoAndStop(int /*signal*/) {
  int savedErrno = errno;
  if (posix::LeasesHeld() >= 2) {
    posix::NoteStopWaiting();
    errno = savedErrno;
    return;
  }
  posix::LetEveryLeaseGo();
  // Stop as the default action would, then take the signal again once continued.
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction ours {};
  ::sigaction(SIGTSTP, &stop, &ours);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  static_cast<void>(::raise(SIGTSTP));
  ::sigaction(SIGTSTP, &ours, nullptr);
  errno = savedErrno;
}

}  // namespace

int posix::LeaseBreakSignal() {
  return SIGRTMIN + 1;
}

sigset_t posix::LeaseSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTSTP);
  sigaddset(&signals, LeaseBreakSignal());
  return signals;
}

void posix::HandleLeaseSignals() {
  static bool handled = false;
  if (!handled) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGIO, &ignore, nullptr);
    // Each handler runs with the other blocked, so that they never meet in the lease table.
    struct sigaction broken {};
    broken.sa_sigaction = LetLeaseGoForWriter;
    broken.sa_mask = LeaseSignals();
    broken.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigaction(LeaseBreakSignal(), &broken, nullptr);
    struct sigaction stop {};
    stop.sa_handler = LetLeasesGoAndStop;
    stop.sa_mask = LeaseSignals();
    stop.sa_flags = SA_RESTART;
    ::sigaction(SIGTSTP, &stop, nullptr);
    handled = true;
  }
}

}  // namespace host
