// The watch over a root run that acts as a board. The board's account may signal a process
// that has its rights, so a run it stops and holds stopped would never reach its own wait
// budget. The process that stays root, which the board cannot signal, ends the run once the
// run's bound is spent: its wait budget from the split (with a moment to say that it gave up)
// or, once a pass begins within the budget, that pass's time. A kill at any moment of the run
// is safe (the next run takes a set-aside backup back and removes a stale work file).
//
// The run tells the watcher over a pipe that only the two of them hold: the board cannot write
// it, since a process whose rights changed from root's is not dumpable (no ptrace, and its
// descriptors under /proc are root's).
//
// What the watcher ends with:
//   the run ended by itself (a refusal, a stop, 8, 9, ^C)     its status, nothing written
//   the run handed over (its change is for good)              RunWatch::handedOver(status)
//   the run killed at its bound, or by any signal before that RunWatch::unfinished(published)
// Time in which the watcher itself was stopped (the sysop's Ctrl-Z stops both) is not the
// run's: the bound moves on by it. A break (Ctrl-C, which reaches both) gives the run a moment
// to end with "^C" by itself; a run held stopped is then ended, and the watcher's first line
// shows the break.
#include "host/posix/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "host/posix/files.h"

namespace host {
namespace {

// What the run tells its watcher, one message a write (far below the pipe's atomic size).
struct Message {
  std::uint32_t kind = 0;
  std::int32_t status = 0;
  std::uint64_t bytes = 0;
  std::uint64_t device = 0;
};
constexpr std::uint32_t kPassing = 1;
constexpr std::uint32_t kHandedOver = 2;
constexpr std::uint32_t kPublished = 3;   // status: 1 the new records hold the name, 0 not
constexpr std::uint32_t kPublishing = 4;  // device, bytes: the file that holds the new records

// The moment after the wait budget in which a run that gave up says so and ends.
constexpr std::int64_t kEndingMilliseconds = 5'000;
// A pass's time: a fixed part (the flush, the rotation) and a second for every 8 MiB, far
// slower than any disk a board keeps its message base on.
constexpr std::int64_t kPassMilliseconds = 10'000;
constexpr std::uint64_t kBytesPerSecond = 8ULL << 20;
// How often the watcher looks, and a gap between two looks that means it was stopped itself.
constexpr int kLookMilliseconds = 100;
constexpr std::int64_t kStoppedGapMilliseconds = 1'000;
// After a break, how long the run has to end by itself.
constexpr std::int64_t kBreakMilliseconds = 2'000;

std::optional<RunWatch> askedWatch;  // what a watcher does, once the run is split off
uid_t watchedUser = 0;               // in the watcher: whose rights the run took
gid_t watchedGroup = 0;
int tellEnd = -1;    // in the run: its end of the pipe to the watcher
pid_t watcher = -1;  // in the run: the watcher's process

std::int64_t Now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::int64_t PassTime(std::uint64_t bytes) {
  return kPassMilliseconds + static_cast<std::int64_t>(bytes / (kBytesPerSecond / 1000));
}

void Tell(const Message& message) {
  if (tellEnd >= 0) {
    // A full pipe (a watcher stopped with the run) loses a pass's note, never the run.
    [[maybe_unused]] ssize_t told = ::write(tellEnd, &message, sizeof message);
  }
}

// The run as the watcher knows it.
struct Watched {
  pid_t run = -1;
  int heard = -1;  // the watcher's end of the pipe
  std::int64_t start = 0;
  std::int64_t deadline = 0;
  bool handedOver = false;
  int status = 0;
  bool published = false;
  std::optional<FileIdentity> newRecords = std::nullopt;
};

void Hear(Watched& watched, const RunWatch& watch, std::int64_t now) {
  Message message;
  while (::read(watched.heard, &message, sizeof message) == sizeof message) {
    if (message.kind == kPassing &&
        now - watched.start <= watch.waitMilliseconds + kEndingMilliseconds) {
      watched.deadline = std::max(watched.deadline, now + PassTime(message.bytes));
    } else if (message.kind == kPublished) {
      watched.published = message.status != 0;
    } else if (message.kind == kPublishing) {
      watched.newRecords = FileIdentity{.device = message.device, .index = message.bytes};
    } else if (message.kind == kHandedOver) {
      watched.handedOver = true;
      watched.status = message.status;
    }
  }
}

// The run is gone (or is made to go): the watcher ends as the run left things. `ended` holds
// the run's wait status where it was reaped already.
[[noreturn]] void EndWatch(Watched& watched, const RunWatch& watch, std::optional<int> ended) {
  int waitStatus = ended.value_or(0);
  if (!ended) {
    ::kill(watched.run, SIGKILL);
    while (::waitpid(watched.run, &waitStatus, 0) < 0 && errno == EINTR) {
    }
  }
  Hear(watched, watch, Now());
  if (watched.handedOver) {
    watch.handedOver(watched.status);
  } else if (ended && WIFEXITED(waitStatus)) {
    std::exit(WEXITSTATUS(waitStatus));
  }
  watch.unfinished(watched.published, watched.newRecords);
  std::exit(EXIT_FAILURE);  // a watch's ends do not return
}

[[noreturn]] void WatchRun(Watched watched, const RunWatch& watch) {
  watched.start = Now();
  watched.deadline = watched.start + watch.waitMilliseconds + kEndingMilliseconds;
  std::int64_t lastLook = watched.start;
  bool breakSeen = false;
  for (;;) {
    pollfd heard{watched.heard, POLLIN, 0};
    bool interrupted = ::poll(&heard, 1, kLookMilliseconds) < 0 && errno == EINTR;
    std::int64_t now = Now();
    if (now - lastLook > kLookMilliseconds + kStoppedGapMilliseconds) {
      watched.deadline += now - lastLook - kLookMilliseconds;
    }
    lastLook = now;
    if (interrupted && !breakSeen) {
      breakSeen = true;
      watched.deadline = std::min(watched.deadline, now + kBreakMilliseconds);
    }
    Hear(watched, watch, now);
    int waitStatus = 0;
    if (::waitpid(watched.run, &waitStatus, WNOHANG) == watched.run) {
      EndWatch(watched, watch, waitStatus);
    }
    if (watched.handedOver || now >= watched.deadline) {
      EndWatch(watched, watch, std::nullopt);
    }
  }
}

}  // namespace

void PosixFileSystem::WatchRunAsOwner(const RunWatch& watch) {
  askedWatch = watch;
}

void PosixFileSystem::TellPassing(const File& pointer) {
  struct stat status {};
  if (tellEnd >= 0 && ::fstat(pointer.handle, &status) == 0) {
    // The pass is given time for the data the file holds, not for its holes: a board's sparse
    // file of a tebibyte costs it nothing and would otherwise hold the job up for a day.
    auto stored = static_cast<std::uint64_t>(status.st_blocks) * 512;
    Tell({.kind = kPassing, .bytes = std::min(static_cast<std::uint64_t>(status.st_size), stored)});
  }
}

std::optional<int> PosixFileSystem::RunAsWatchedOwner(const std::function<int()>& task,
                                                      std::int64_t milliseconds) {
  if (watchedUser == 0) {
    return std::nullopt;
  }
  pid_t owner = ::fork();
  if (owner < 0) {
    return std::nullopt;
  }
  if (owner == 0) {
    // The board's rights on its files, but not its signals: the board can neither kill nor
    // stop the tidying, nor hold it stopped past its bound.
    if (posix::ActForUser(watchedUser, watchedGroup) != kDone) {
      ::_exit(EXIT_FAILURE);
    }
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    ::_exit(task());
  }
  std::int64_t deadline = Now() + milliseconds;
  int waitStatus = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(owner, &waitStatus, WNOHANG)) == 0) {
    if (Now() >= deadline) {
      ::kill(owner, SIGKILL);
      while (::waitpid(owner, &waitStatus, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    ::usleep(10'000);
  }
  return reaped == owner && WIFEXITED(waitStatus) ? std::optional<int>(WEXITSTATUS(waitStatus))
                                                  : std::nullopt;
}

void PosixFileSystem::TellPublishing(const Lock& work) {
  struct stat status {};
  if (tellEnd >= 0 && ::fstat(work.handle, &status) == 0) {
    Tell({.kind = kPublishing,
          .bytes = static_cast<std::uint64_t>(status.st_ino),
          .device = static_cast<std::uint64_t>(status.st_dev)});
  }
}

void PosixFileSystem::TellPublished(bool published) {
  Tell({.kind = kPublished, .status = published ? 1 : 0});
}

void PosixFileSystem::HandOver(int status) {
  if (tellEnd < 0) {
    return;
  }
  Tell({.kind = kHandedOver, .status = status});
  ::_exit(status);
}

void posix::SplitOffWatchedRun(uid_t user, gid_t group) {
  if (!askedWatch || ::geteuid() != 0) {
    return;
  }
  watchedUser = user;
  watchedGroup = group;
  RunWatch watch = *askedWatch;
  askedWatch.reset();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return;  // no watch to be had: the run goes on unwatched, as before
  }
  // The watcher learns of the run's end by waiting for it, which a SIGCHLD ignored by whoever
  // started the program would prevent.
  static_cast<void>(::signal(SIGCHLD, SIG_DFL));
  pid_t parent = ::getpid();
  pid_t run = ::fork();
  if (run < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  if (run == 0) {
    ::close(ends[0]);
    tellEnd = ends[1];
    watcher = parent;
    return;
  }
  ::close(ends[1]);
  WatchRun({.run = run, .heard = ends[0]}, watch);
}

void posix::TieRunToWatcher() {
  if (tellEnd < 0) {
    return;
  }
  // Both settings go with a change of rights, so they are made after it.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != watcher) {
    ::_exit(EXIT_FAILURE);  // the watcher is gone already: so is the run
  }
}

}  // namespace host
