// One run at a time on a conference. A run holds an exclusive lock on the conference's
// pointer file from before it reads it until the process ends; zapmark-list holds a shared
// one while it reads. The rotation gives the pointer file's name to another file, so a lock
// must follow the name: after the lock is taken, the name must still lead to the locked file,
// or the file now under the name is opened and locked instead.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "host/clock.h"
#include "host/files.h"

namespace msgbase {

// How long a run waits, in all, for a conference that another run holds or another program
// has open for writing, from its first try; and how often it tries.
inline constexpr std::int64_t kLockWaitMilliseconds = 30'000;
inline constexpr std::int64_t kLockRetryMilliseconds = 50;

enum class FileAccess {
  kForUpdate,   // a file the run will replace: it must not be read-only (OpenExisting)
  kForReading,  // OpenForReading
};

enum class LockOutcome {
  kLocked,     // `file` is open and `lock` held on it
  kNotOpened,  // the name leads to no file that opens so; `error` says why
  kInUse,      // another process held the file, or had it open for writing, for the whole wait
};

struct LockRequest {
  const host::Directory& directory;
  std::string_view name;  // the file's name in the directory
  std::size_t recordSize;
  FileAccess access;
  host::LockMode mode;
  // Runs before each pause of the wait.
  std::function<void()> whileWaiting;
  // Runs before every try but the first, with or without a pause (a break is acted on here).
  std::function<void()> beforeTryingAgain = nullptr;
  // A run's request: while another program has the file open for writing, the run waits as
  // for another run; once it has the file, it notices another program's open for writing.
  bool watchWriters = false;
  // The clock's time of the caller's first try, when the wait began before this call.
  std::optional<std::int64_t> since = std::nullopt;
};

// Opens the file under the name and locks it, waiting until kLockWaitMilliseconds after the
// first try while another process holds it; a name that moves on to another file meanwhile is
// followed within the same wait. A failure of the lock itself is returned as its error.
host::DosError OpenLocked(host::FileSystem& files, host::Clock& clock, const LockRequest& request,
                          host::File& file, host::Lock& lock, LockOutcome& outcome,
                          host::DosError& openError);

}  // namespace msgbase
