// The watcher of a root run that acts as a board, and the run's side of it: the split, the
// messages over the pipe, the bound and how the watcher ends (host/posix/run_watcher.h).
#include "host/posix/run_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>

#include "host/dos_errors.h"
#include "host/linux/own_process.h"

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

// The run's side: each note one message on the pipe.
class RunWatcher final : public Supervision {
 public:
  void TellPassing(const File& pointer) override {
    struct stat status {};
    if (::fstat(pointer.handle, &status) == 0) {
      // The pass is given time for the data the file holds, not for its holes: a board's sparse
      // file of a tebibyte costs it nothing and would otherwise hold the job up for a day.
      auto stored = static_cast<std::uint64_t>(status.st_blocks) * 512;
      Tell({.kind = kPassing,
            .bytes = std::min(static_cast<std::uint64_t>(status.st_size), stored)});
    }
  }
  void TellPublishing(const Lock& work) override {
    struct stat status {};
    if (::fstat(work.handle, &status) == 0) {
      Tell({.kind = kPublishing,
            .bytes = static_cast<std::uint64_t>(status.st_ino),
            .device = static_cast<std::uint64_t>(status.st_dev)});
    }
  }
  void TellPublished(bool published) override {
    Tell({.kind = kPublished, .status = published ? 1 : 0});
  }
  [[noreturn]] void HandOver(int status) override {
    Tell({.kind = kHandedOver, .status = status});
    ::_exit(status);
  }
};

RunWatcher runWatcher;

}  // namespace

Supervision* posix::WatchOfRun() {
  return tellEnd >= 0 ? &runWatcher : nullptr;
}

std::optional<int> posix::RunAsBoard(uid_t user, gid_t group, const std::function<int()>& task,
                                     std::int64_t milliseconds) {
  pid_t owner = ::fork();
  if (owner < 0) {
    return std::nullopt;
  }
  if (owner == 0) {
    // The board's rights on its files, but not its signals: the board can neither kill nor
    // stop the tidying, nor hold it stopped past its bound.
    if (posix::ActForUser(user, group) != kDone) {
      ::_exit(EXIT_FAILURE);
    }
    TieToParent();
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

void posix::SplitOffWatchedRun(const RunWatch& watch) {
  if (::geteuid() != 0 || tellEnd >= 0) {
    return;
  }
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
  // A change of rights undoes the tie, so it is made after it.
  TieToParent();
  if (::getppid() != watcher) {
    ::_exit(EXIT_FAILURE);  // the watcher is gone already: so is the run
  }
}

}  // namespace host
