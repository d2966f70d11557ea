// Leases that hold off other programs' writers while a run holds a file, and the table of the
// leases the process holds.
#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <csignal>

#include "host/dos_errors.h"
#include "host/posix/files.h"
#include "host/posix/lease_table.h"
#include "host/posix/terminal.h"

namespace host {
namespace posix {
namespace {

// The leases the process holds, where the stop signal's handler can find them. A read lease
// holds off other programs' opens for writing: a board's node would hang for as long as a run
// stopped at a terminal (Ctrl-Z) stays stopped, or until the kernel breaks the lease itself
// (fs.lease-break-time, 45 s by default). So the run lets every lease go before it stops; when
// it is continued, the next look finds the lease gone and the pass under way starts again.
// While it holds two leases it is putting one file in the other's place, which takes
// milliseconds and must not be cut in two: the stop then waits until it lets one go.
constexpr int kMostLeases = 4;
volatile std::sig_atomic_t leases[kMostLeases] = {-1, -1, -1, -1};
volatile std::sig_atomic_t stopWaiting = 0;

void NoteLease(int fd) {
  for (int i = 0; i < kMostLeases; ++i) {
    if (leases[i] < 0) {
      leases[i] = fd;
      return;
    }
  }
}

}  // namespace

int LeasesHeld() {
  int held = 0;
  for (int i = 0; i < kMostLeases; ++i) {
    held += leases[i] >= 0 ? 1 : 0;
  }
  return held;
}

void NoteStopWaiting() {
  stopWaiting = 1;
}

void LetEveryLeaseGo() {
  for (int i = 0; i < kMostLeases; ++i) {
    if (leases[i] >= 0) {
      ::fcntl(leases[i], F_SETLEASE, F_UNLCK);
      leases[i] = -1;
    }
  }
}

void EndLease(int fd) {
  sigset_t tstp;
  sigset_t previous;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::sigprocmask(SIG_BLOCK, &tstp, &previous);
  bool held = false;
  for (int i = 0; i < kMostLeases; ++i) {
    if (leases[i] == fd) {
      leases[i] = -1;
      held = true;
    }
  }
  if (held) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  }
  bool stop = stopWaiting != 0 && LeasesHeld() < 2;
  if (stop) {
    stopWaiting = 0;
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (stop) {
    static_cast<void>(::raise(SIGTSTP));
  }
}

}  // namespace posix

DosError PosixFileSystem::HoldOffWriters(Lock& lock, bool& writerOpen) {
  writerOpen = false;
  if (lock.holdsOffWriters) {
    return kDone;
  }
  // A read lease can only be had while no descriptor or writable shared mapping of the file
  // is open for writing, anywhere: the kernel's answer tells the run whether a writer is there.
  // Where it gives none (the process neither owns the file nor may take leases, the file
  // system has no leases), the run cannot tell.
  posix::HandleLeaseSignals();
  if (::fcntl(lock.handle, F_SETLEASE, F_RDLCK) == 0) {
    lock.holdsOffWriters = true;
    posix::NoteLease(lock.handle);
  } else {
    writerOpen = errno == EAGAIN;
  }
  return kDone;
}

DosError PosixFileSystem::WriterWaits(const Lock& lock, bool& waits) {
  waits = false;
  if (!lock.holdsOffWriters) {
    return kDone;
  }
  // While a writer waits, the lease reads as what it must become: no lease at all. One let
  // go while the run was stopped reads the same, and the writer may have written meanwhile.
  int lease = ::fcntl(lock.handle, F_GETLEASE);
  if (lease < 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  waits = lease != F_RDLCK;
  return kDone;
}

void PosixFileSystem::LetWritersGo(Lock& lock) {
  if (lock.holdsOffWriters) {
    posix::EndLease(lock.handle);
    lock.holdsOffWriters = false;
  }
}

}  // namespace host
