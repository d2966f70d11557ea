// One run at a time on a conference. A run holds an exclusive lock on the conference's lock
// file (Mnnnn.LCK beside the pointer file) from before it reads the pointer file until the
// process ends. Only those who may write the pointer file can open the lock file, so no
// account that may only read the conference can hold its runs off, as any lock on the pointer
// file itself would let it (a shared flock needs only read access). The lock file is never
// replaced by a run's rotation, so the lock stays with the conference; the pointer file's name
// may have moved on to a new file before the lock was had, so after it, the name must still
// lead to the file opened, or the file now under the name is opened instead.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/clock.h"
#include "host/files.h"
#include "msgbase/watch.h"

namespace msgbase {

// How long a run waits, in all, for a conference that another run holds or another program
// has open for writing, from its first try; and how often it tries.
inline constexpr std::int64_t kLockWaitMilliseconds = 30'000;
inline constexpr std::int64_t kLockRetryMilliseconds = 50;

enum class LockOutcome {
  kLocked,     // `file` is open and watched by `watch`, and the conference locked by `lock`
  kNotOpened,  // the name leads to no file that opens so; `error` says why
  kInUse,      // another process held the file, or had it open for writing, for the whole wait
};

struct LockRequest {
  const host::Directory& directory;
  std::string_view name;      // the pointer file's name in the directory
  std::string_view lockName;  // the lock file's
  std::size_t recordSize;
  host::Access access;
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

// Opens the file under the name, locks the conference and begins to watch the file, waiting
// until kLockWaitMilliseconds after the first try while another process holds the conference;
// a name that moves on to another file meanwhile is followed within the same wait. Where no
// lock file can be made (a directory the process may not write, a read-only volume), the
// conference goes unlocked: no run can publish there either. A failure of the lock itself is
// returned as its error.
host::DosError OpenLocked(host::FileSystem& files, host::Clock& clock, const LockRequest& request,
                          host::File& file, WriterWatch& watch, host::Lock& lock,
                          LockOutcome& outcome, host::DosError& openError);

// Whether a run holds the conference now, without waiting, and without making the lock file
// or keeping any run off for longer than the look; `holder` names it where the host can.
// False where the lock file cannot be looked at, and, given the open pointer file, where a run
// would replace the lock file instead of waiting for its holder.
bool ConferenceHeld(host::FileSystem& files, const host::Directory& directory,
                    std::string_view lockName, std::string& holder,
                    const host::File* pointer = nullptr);

}  // namespace msgbase
