// Locks a file with flock through an open file of the lock's own, holds one without a lock for
// a watch, and tells whether the held file is still where it was.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "host/dos_errors.h"
#include "host/linux/lease_table.h"
#include "host/linux/own_process.h"
#include "host/posix/descriptor.h"
#include "host/posix/files.h"
#include "host/posix/helpers.h"

namespace host {
namespace {

using posix::Descriptor;
using posix::EndLease;
using posix::HandleOf;
using posix::VersionOf;

// A second open file of the same file, for reading only, so that a lock taken through it
// keeps no write open and a lease can be had on it; a duplicate where the file is only read
// already, or where the system cannot open it again.
int OpenAgainForReading(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
    if (int again = ReopenForReading(fd); again >= 0) {
      return again;
    }
  }
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

}  // namespace

DosError PosixFileSystem::BeginWatch(const File& file, Lock& lock) {
  Descriptor fd(OpenAgainForReading(file.handle));
  struct stat status {};
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  lock = Lock{};
  lock.handle = fd.release();
  lock.watched = VersionOf(status);
  return kDone;
}

DosError PosixFileSystem::TryLock(const File& file, LockMode mode, Lock& lock, bool& taken) {
  taken = false;
  // A lock through a second descriptor: flock belongs to the open file, not to one descriptor,
  // so it stays when the file's own descriptor is closed.
  Descriptor fd(OpenAgainForReading(file.handle));
  if (fd.get() < 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  int operation = (mode == LockMode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(fd.get(), operation) != 0) {
    if (errno == EWOULDBLOCK) {
      return kDone;
    }
    if (errno != EINTR) {
      return DosErrorFromErrno(errno, Transfer::kNone);
    }
  }
  lock = Lock{};
  lock.handle = fd.release();
  taken = true;
  return kDone;
}

void PosixFileSystem::Unlock(Lock& lock) {
  if (lock.IsHeld()) {
    EndLease(lock.handle);
    // The file's own descriptor may share the open file and stay open: the lock goes now.
    ::flock(lock.handle, LOCK_UN);
    ::close(lock.handle);
  }
  lock = Lock{};
}

DosError PosixFileSystem::StillNamed(const Lock& lock, bool& named) {
  struct stat status {};
  if (::fstat(lock.handle, &status) != 0) {
    named = true;
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  named = status.st_nlink > 0;
  return kDone;
}

DosError PosixFileSystem::LeadsTo(const Directory& directory, std::string_view name,
                                  const Lock& lock, bool& leads) {
  leads = false;
  std::string leaf(name);
  struct stat named {};
  struct stat locked {};
  if (::fstatat(HandleOf(directory), leaf.c_str(), &named, 0) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? kDone
                                                 : DosErrorFromErrno(errno, Transfer::kNone);
  }
  if (::fstat(lock.handle, &locked) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  leads = named.st_dev == locked.st_dev && named.st_ino == locked.st_ino;
  return kDone;
}

}  // namespace host
