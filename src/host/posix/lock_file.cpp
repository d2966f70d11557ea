// The conference's lock file: found or made in the conference's directory so that only those
// who may write the pointer file can open it, and so lock it. A lock file that others could
// open (a wider mode, another owner, a second name, not a regular file) is replaced by one
// made anew, without ever taking the name from a lock file that another run made meanwhile,
// and with the note a run left in the one it replaces.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "host/dos_errors.h"
#include "host/linux/renames.h"
#include "host/linux/volumes.h"
#include "host/posix/descriptor.h"
#include "host/posix/files.h"
#include "host/posix/helpers.h"

namespace host {
namespace {

using posix::Descriptor;
using posix::HandleOf;

constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// A name that keeps being taken from under the run by something else gives up after this.
constexpr int kTries = 8;

// Who may open the lock file: the pointer file's owner, and its group where the group may
// write the pointer file. Nobody else, whatever they may read; never a set-ID or sticky bit.
mode_t LockModeFor(const struct stat& pointer) {
  return S_IRUSR | S_IWUSR | ((pointer.st_mode & S_IWGRP) != 0 ? S_IRGRP | S_IWGRP : 0);
}

// Whether the lock file opens to nobody but the pointer file's writers: one regular file
// under one name, with no mode bit beyond the lock's, in the pointer file's group wherever its
// group may open it. Its owner may be anyone: only who may write the directory can have put
// it there. Every run judges a file alike, so that none replaces a file that another trusts.
bool Trusted(const struct stat& lock, const struct stat& pointer) {
  mode_t beyond = lock.st_mode & 07777 & ~LockModeFor(pointer);
  bool group = (lock.st_mode & S_IRWXG) == 0 || lock.st_gid == pointer.st_gid;
  return S_ISREG(lock.st_mode) && lock.st_nlink == 1 && beyond == 0 && group;
}

// Gives a file the process made the pointer file's owner and group and the lock's mode, as
// far as the file system can hold them; one that could not take the pointer file's group opens
// to its owner alone.
void SetOwnerAndMode(int fd, const struct stat& pointer) {
  if (::fchown(fd, pointer.st_uid, pointer.st_gid) != 0) {
    [[maybe_unused]] int groupOnly = ::fchown(fd, static_cast<uid_t>(-1), pointer.st_gid);
  }
  struct stat status {};
  bool group = ::fstat(fd, &status) == 0 && status.st_gid == pointer.st_gid;
  static_cast<void>(::fchmod(fd, group ? LockModeFor(pointer) : S_IRUSR | S_IWUSR));
}

bool SameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Copies the note in the lock file `from` (its first bytes, as long as a note may be) into the
// new one, flushed; true where there was none.
bool CarryNote(int from, int to) {
  char note[256];
  ssize_t got = -1;
  do {
    got = ::pread(from, note, sizeof note, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    return true;
  }
  ssize_t wrote = ::pwrite(to, note, static_cast<std::size_t>(got), 0);
  if (wrote != got) {
    errno = wrote < 0 ? errno : EIO;
    return false;
  }
  return ::fdatasync(to) == 0;
}

enum class Replaced {
  kDone,
  kTryAgain,
  kHoldsNoModes,  // the file system keeps no mode: a new file would be no better
  kFailed,
};

// Puts a new lock file in the place of the one that is not to be trusted (`found`, as it was
// seen under the name). The new file is locked until it stands under the name, so that no run
// takes it for the lock before then; when what came out of the name is not the file that was
// found (another run replaced it first), that run's lock file goes back.
Replaced Replace(int at, const std::string& leaf, const struct stat& found, int foundFd,
                 const struct stat& pointer, int& error) {
  struct stat made {};
  std::string temporary = leaf + "." + std::to_string(::getpid());
  static_cast<void>(::unlinkat(at, temporary.c_str(), 0));
  Descriptor fd(::openat(at, temporary.c_str(), kOpenFlags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR));
  if (fd.get() < 0) {
    error = errno;
    return Replaced::kFailed;
  }
  SetOwnerAndMode(fd.get(), pointer);
  if (::fstat(fd.get(), &made) != 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    error = errno;
    static_cast<void>(::unlinkat(at, temporary.c_str(), 0));
    return Replaced::kFailed;
  }
  if ((made.st_mode & 07777 & ~LockModeFor(pointer)) != 0 && S_ISREG(found.st_mode)) {
    static_cast<void>(::unlinkat(at, temporary.c_str(), 0));
    return Replaced::kHoldsNoModes;
  }
  // The found file locked too, where nobody holds it, so that no run takes it meanwhile; one
  // that somebody holds is replaced all the same (no run holds a file that is not trusted).
  if (foundFd >= 0) {
    static_cast<void>(::flock(foundFd, LOCK_EX | LOCK_NB));
  }
  // A note a run left in the found file goes with it into the new one, on the disk before the
  // new file takes the name: the runs after it must still find it.
  if (foundFd >= 0 && !CarryNote(foundFd, fd.get())) {
    error = errno;
    static_cast<void>(::unlinkat(at, temporary.c_str(), 0));
    return Replaced::kFailed;
  }
  if (!ExchangeNames(at, temporary.c_str(), leaf.c_str())) {
    // Without an exchange, the found file is replaced outright.
    if (::renameat(at, temporary.c_str(), at, leaf.c_str()) != 0) {
      error = errno;
      static_cast<void>(::unlinkat(at, temporary.c_str(), 0));
      return Replaced::kFailed;
    }
    return Replaced::kDone;
  }
  struct stat out {};
  bool wasFound =
      ::fstatat(at, temporary.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(out, found);
  if (!wasFound) {
    static_cast<void>(ExchangeNames(at, temporary.c_str(), leaf.c_str()));
  }
  if (::unlinkat(at, temporary.c_str(), 0) != 0 && errno == EISDIR) {
    static_cast<void>(::unlinkat(at, temporary.c_str(), AT_REMOVEDIR));
  }
  return wasFound ? Replaced::kDone : Replaced::kTryAgain;
}

// Opens the lock file, making or replacing it as it must be; `fd` is its descriptor then.
DosError OpenLockFile(const Directory& directory, std::string_view name, const File& pointer,
                      Descriptor& lockFile) {
  struct stat pointerStatus {};
  if (::fstat(pointer.handle, &pointerStatus) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  std::string leaf(name);
  int at = HandleOf(directory);
  // The pointer file under the lock file's name is never taken for it, nor replaced.
  if (struct stat named{}; ::fstatat(at, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                           SameFile(named, pointerStatus)) {
    return kAccessDenied;
  }
  for (int tries = 0; tries < kTries; ++tries) {
    struct stat found {};
    bool exists = ::fstatat(at, leaf.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
      return DosErrorFromErrno(errno, Transfer::kNone);
    }
    if (!exists) {
      // 1. None yet: made closed to all, then given the pointer file's owner and the mode.
      Descriptor fd(::openat(at, leaf.c_str(), kOpenFlags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR));
      if (fd.get() < 0 && errno == EEXIST) {
        continue;
      }
      if (fd.get() < 0) {
        return DosErrorFromErrno(errno, Transfer::kNone);
      }
      SetOwnerAndMode(fd.get(), pointerStatus);
      lockFile.reset(fd.release());
      return kDone;
    }
    // 2. A regular file is opened and looked at; anything else is replaced unopened.
    Descriptor fd(S_ISREG(found.st_mode) ? ::openat(at, leaf.c_str(), kOpenFlags) : -1);
    struct stat status {};
    bool opened = fd.get() >= 0 && ::fstat(fd.get(), &status) == 0 && SameFile(status, found);
    if (opened && (Trusted(status, pointerStatus) || HoldsNoModes(at))) {
      lockFile.reset(fd.release());
      return kDone;
    }
    // 3. One that others could have opened is replaced, never narrowed in place: an open made
    // before would still lock it, and another run may have found it sound since. A file system
    // that holds no mode (FAT through FUSE) keeps it as it is: nothing better can be had there.
    int error = 0;
    switch (Replace(at, leaf, found, opened ? fd.get() : -1, pointerStatus, error)) {
      case Replaced::kDone:
      case Replaced::kTryAgain:
        continue;
      case Replaced::kHoldsNoModes:
        if (!opened) {
          return kAccessDenied;
        }
        lockFile.reset(fd.release());
        return kDone;
      case Replaced::kFailed:
        return DosErrorFromErrno(error, Transfer::kNone);
    }
  }
  return kAccessDenied;
}

}  // namespace

DosError PosixFileSystem::WouldReplaceLockFile(const Directory& directory, std::string_view name,
                                               const File& pointer, bool& replaced) {
  replaced = false;
  struct stat pointerStatus {};
  if (::fstat(pointer.handle, &pointerStatus) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  std::string leaf(name);
  int at = HandleOf(directory);
  struct stat found {};
  if (::fstatat(at, leaf.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? kDone : DosErrorFromErrno(errno, Transfer::kNone);
  }
  // The pointer file under the lock file's name is refused, never replaced.
  replaced = !SameFile(found, pointerStatus) &&
             (!S_ISREG(found.st_mode) || (!Trusted(found, pointerStatus) && !HoldsNoModes(at)));
  return kDone;
}

DosError PosixFileSystem::LockConference(const Directory& directory, std::string_view name,
                                         const File& pointer, Lock& lock, bool& taken) {
  taken = false;
  std::string leaf(name);
  for (int tries = 0; tries < kTries; ++tries) {
    Descriptor fd(-1);
    if (DosError error = OpenLockFile(directory, name, pointer, fd); error != kDone) {
      return error;
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return kDone;
      }
      if (errno != EINTR) {
        return DosErrorFromErrno(errno, Transfer::kNone);
      }
    }
    // A run that replaced the file meanwhile locks the new one: this one is let go.
    struct stat named {};
    struct stat locked {};
    if (::fstat(fd.get(), &locked) != 0) {
      return DosErrorFromErrno(errno, Transfer::kNone);
    }
    if (::fstatat(HandleOf(directory), leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(named, locked)) {
      lock = Lock{};
      lock.handle = fd.release();
      taken = true;
      return kDone;
    }
  }
  return kAccessDenied;
}

}  // namespace host
