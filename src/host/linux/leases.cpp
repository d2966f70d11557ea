// The watch on other writers, and its leases: how the run notices another program's open of a
// file for writing without making it wait, and the table of the leases the process holds.
#include <fcntl.h>
#include <signal.h>

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>

#include "host/dos_errors.h"
#include "host/linux/lease_signals.h"
#include "host/linux/lease_table.h"
#include "host/posix/descriptor.h"
#include "host/posix/files.h"
#include "host/posix/helpers.h"

namespace host {
namespace posix {
namespace {

// The leases the process holds, where the signal handlers can find them. A read lease makes a
// writer's open wait until its holder lets it go; a board's node in an emulator stalls whole
// meanwhile. So the kernel's signal for a lease's break lets that lease go at once, in its
// handler, whatever the main line is doing; the lease only tells the run that a writer came.
// A stop at a terminal (Ctrl-Z) lets every lease go before the process stops; when it is
// continued, the next look finds the leases gone and the pass under way is made again. While
// the run holds two leases it is putting one file in the other's place, which takes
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

void LetLeaseGo(int fd) {
  for (int i = 0; i < kMostLeases; ++i) {
    if (leases[i] == fd) {
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
      leases[i] = -1;
    }
  }
  // A stop that waited for the publish happens once the handler returns.
  if (stopWaiting != 0 && LeasesHeld() < 2) {
    stopWaiting = 0;
    static_cast<void>(::raise(SIGTSTP));
  }
}

bool SetLease(int fd) {
  sigset_t blocked = LeaseSignals();
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &blocked, &previous);
  NoteLease(fd);
  bool set =
      ::fcntl(fd, F_SETSIG, LeaseBreakSignal()) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  int error = errno;
  if (!set) {
    for (int i = 0; i < kMostLeases; ++i) {
      if (leases[i] == fd) {
        leases[i] = -1;
      }
    }
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return set;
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
  sigset_t blocked = LeaseSignals();
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &blocked, &previous);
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

namespace {

std::int64_t Nanoseconds(const timespec& time) {
  return time.tv_sec * 1'000'000'000LL + time.tv_nsec;
}

// The coarse clock that stamps the files' times, now; where it cannot be read, a time that no
// file bears, so that nobody waits for it.
std::int64_t CoarseNow() {
  timespec now{};
  return ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 ? Nanoseconds(now) : INT64_MAX;
}

// Where the run's own last write stamped the file in the clock's current tick (the work file,
// just flushed), its modification time is set back to just before that tick, so that any
// write from here on moves it, and the watch notes the file as it then is. That is done only
// while the lease stands unbroken and nothing changed the file since the watch noted it: no
// other program can have written it meanwhile. False where the host refuses (a file the
// process does not own) or does not keep the time to the nanosecond.
bool StampBeforeThisTick(Lock& lock, const struct stat& status) {
  timespec before{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &before) != 0) {
    return false;
  }
  if (before.tv_nsec == 0) {
    before.tv_sec -= 1;
    before.tv_nsec = 999'999'999;
  } else {
    before.tv_nsec -= 1;
  }
  sigset_t blocked = posix::LeaseSignals();
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &blocked, &previous);
  bool stamped = false;
  if (::fcntl(lock.handle, F_GETLEASE) == F_RDLCK && posix::VersionOf(status) == lock.watched) {
    const timespec times[2] = {{0, UTIME_OMIT}, before};
    struct stat after {};
    if (::futimens(lock.handle, times) == 0 && ::fstat(lock.handle, &after) == 0 &&
        ::fcntl(lock.handle, F_GETLEASE) == F_RDLCK) {
      lock.watched = posix::VersionOf(after);
      stamped = Nanoseconds(after.st_mtim) == Nanoseconds(before);
    }
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  return stamped;
}

DosError NoticeWriters(Lock& lock, bool& writerOpen) {
  writerOpen = false;
  if (lock.watchesWriters && ::fcntl(lock.handle, F_GETLEASE) == F_RDLCK) {
    return kDone;
  }
  // A read lease can only be had while no descriptor or writable shared mapping of the file
  // is open for writing, anywhere: the kernel's answer tells the run whether a writer is there.
  // Where it gives none (the process neither owns the file nor may take leases, the file
  // system has no leases), the run cannot tell.
  posix::HandleLeaseSignals();
  lock.watchesWriters = posix::SetLease(lock.handle);
  writerOpen = !lock.watchesWriters && errno == EAGAIN;
  return kDone;
}

DosError WriterCame(const Lock& lock, bool& came) {
  came = lock.writerCame;
  if (!lock.watchesWriters || came) {
    return kDone;
  }
  // A lease that a writer broke, or a stop at the terminal let go, reads as no lease at all;
  // while a break is pending (its signal not yet handled) it reads the same.
  int lease = ::fcntl(lock.handle, F_GETLEASE);
  if (lease < 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  came = lease != F_RDLCK;
  return kDone;
}

DosError WriterHasOpen(const Lock& lock, bool& open) {
  open = false;
  // A new read lease on a new open file of the same file fails with EAGAIN while any process
  // has it open for writing: an open takes its write access before it meets the leases, so one
  // still under way counts. The probe's lease goes at once; a break of it comes as SIGIO, which
  // is ignored.
  std::string self = "/proc/self/fd/" + std::to_string(lock.handle);
  posix::Descriptor probe(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (probe.get() < 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  posix::HandleLeaseSignals();
  // A stop at the terminal must not come while the probe's lease, which no table holds, is set.
  sigset_t blocked = posix::LeaseSignals();
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &blocked, &previous);
  if (::fcntl(probe.get(), F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(probe.get(), F_SETLEASE, F_UNLCK);
  } else {
    open = errno == EAGAIN;
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  return kDone;
}

void NoticeNoMore(Lock& lock) {
  if (lock.watchesWriters) {
    posix::EndLease(lock.handle);
    lock.watchesWriters = false;
  }
}

void PauseNoticing(Lock& lock) {
  if (!lock.watchesWriters) {
    return;
  }
  // A write stamps the file's modification time with the kernel's coarse clock. Until that
  // clock has moved past the time the file bears, a write in place would leave it as it is and
  // go unseen once no lease tells of it: the lease goes only once it has, or once the time is
  // set back to before the clock's tick. Only the modification time counts: every write sets
  // it, while the run's own link and renames stamp the change time alone, so a file last
  // written long ago lets its lease go at once. Times of whole seconds (FAT) could hide a write
  // for seconds: the lease stays there. A writer that comes meanwhile is remembered.
  struct stat status {};
  if (::fstat(lock.handle, &status) != 0 ||
      (status.st_mtim.tv_nsec == 0 && status.st_ctim.tv_nsec == 0)) {
    return;
  }
  if (Nanoseconds(status.st_mtim) >= CoarseNow() && !StampBeforeThisTick(lock, status)) {
    for (int tries = 0; tries < 50 && Nanoseconds(status.st_mtim) >= CoarseNow(); ++tries) {
      timespec pause{0, 500'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  sigset_t blocked = posix::LeaseSignals();
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &blocked, &previous);
  lock.writerCame = lock.writerCame || ::fcntl(lock.handle, F_GETLEASE) != F_RDLCK;
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  NoticeNoMore(lock);
}

}  // namespace

// The version says what the file holds; the leases say who opened it for writing; a probe
// says who holds it open for writing now.
DosError PosixFileSystem::WatchAnew(Lock& lock, Renewal what, bool& writerOpen) {
  writerOpen = false;
  if (what == Renewal::kWriters) {
    return NoticeWriters(lock, writerOpen);
  }
  struct stat status {};
  if (::fstat(lock.handle, &status) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  lock.watched = posix::VersionOf(status);
  lock.writerCame = false;
  return kDone;
}

DosError PosixFileSystem::WrittenSince(const Lock& lock, WatchLook look, bool& written) {
  written = true;
  bool came = false;
  if (DosError error = WriterCame(lock, came); error != kDone || came) {
    return error;
  }
  if (look != WatchLook::kWriters) {
    struct stat status {};
    if (::fstat(lock.handle, &status) != 0) {
      return DosErrorFromErrno(errno, Transfer::kNone);
    }
    bool changed = !(posix::VersionOf(status) == lock.watched);
    if (changed || look == WatchLook::kFile) {
      written = changed;
      return kDone;
    }
  }
  return WriterHasOpen(lock, written);
}

void PosixFileSystem::StopNoticing(Lock& lock, Unnoticed how) {
  if (how == Unnoticed::kQuietSpell) {
    PauseNoticing(lock);
  } else {
    NoticeNoMore(lock);
  }
}

}  // namespace host
