// Opening, making, reading, writing, cutting, flushing and closing the run's files, and
// removing, linking and renaming them, over POSIX calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>

#include "host/dos_errors.h"
#include "host/linux/renames.h"
#include "host/linux/volumes.h"
#include "host/posix/descriptor.h"
#include "host/posix/files.h"
#include "host/posix/helpers.h"

namespace host {

namespace posix {

bool IsUnsupported(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

// Without a no-replace rename of the kernel's (RENAME_NOREPLACE): a link to the new
// name, which fails when it is taken, then the old name removed; without links, the new name
// taken first by an empty file of the run's own (an exclusive create, which fails when it is
// taken), which the rename then replaces. No other program's file is ever replaced.
DosError RenameWithoutReplacing(int directory, const char* from, const char* to) {
  if (::linkat(directory, from, directory, to, 0) == 0) {
    if (::unlinkat(directory, from, 0) != 0) {
      return DosErrorFromErrno(errno, Transfer::kNone);
    }
    return kDone;
  }
  int error = errno;
  if (!IsUnsupported(error)) {
    return DosErrorFromErrno(error, Transfer::kNone);
  }
  // Nothing to rename: no placeholder is made, so that none is left to a run killed here.
  struct stat source {};
  if (::fstatat(directory, from, &source, AT_SYMLINK_NOFOLLOW) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  int placeholder =
      ::openat(directory, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (placeholder < 0) {
    return errno == EEXIST ? kAccessDenied : DosErrorFromErrno(errno, Transfer::kNone);
  }
  ::close(placeholder);
  if (::renameat(directory, from, directory, to) != 0) {
    error = errno;
    static_cast<void>(::unlinkat(directory, to, 0));
    return DosErrorFromErrno(error, Transfer::kNone);
  }
  return kDone;
}

}  // namespace posix

namespace {

using posix::Descriptor;
using posix::HandleOf;
using posix::IsReadOnly;
using posix::IsUnsupported;

DosError ClearNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  return kDone;
}

std::string PathIn(const Directory& directory, std::string_view name) {
  return directory.path == "/" ? "/" + std::string(name) : directory.path + "/" + std::string(name);
}

// Opens an existing regular file for reading. One that is to be written must not be
// read-only, and the process must be allowed to write it; it is open for reading all the
// same, since a descriptor open for writing would keep a lock from holding off other writers.
DosError OpenRegularFile(const Directory& directory, std::string_view name, bool forWriting,
                         std::size_t recordSize, File& file) {
  std::string leaf(name);
  int at = HandleOf(directory);
  // A device or FIFO in the file's place is refused before it is ever opened; the open is
  // non-blocking all the same, in case one takes the name in between.
  int noFollow = directory.followsLinks ? 0 : O_NOFOLLOW;
  struct stat named {};
  if (::fstatat(at, leaf.c_str(), &named, directory.followsLinks ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(named.st_mode)) {
    return kAccessDenied;
  }
  Descriptor fd(
      ::openat(at, leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | noFollow));
  if (fd.get() < 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  if (!S_ISREG(status.st_mode) || (forWriting && IsReadOnly(status)) || IsKernelFile(fd.get())) {
    return kAccessDenied;
  }
  if (forWriting && ::faccessat(at, leaf.c_str(), W_OK, AT_EACCESS) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  if (DosError error = ClearNonBlocking(fd.get()); error != kDone) {
    return error;
  }
  file = File{fd.release(), recordSize, PathIn(directory, name)};
  return kDone;
}

}  // namespace

DosError PosixFileSystem::Open(const Directory& directory, std::string_view name,
                               std::size_t recordSize, Access access, File& file) {
  return OpenRegularFile(directory, name, access == Access::kForUpdate, recordSize, file);
}

DosError PosixFileSystem::CreateLike(const Directory& directory, std::string_view name,
                                     const File& like, File& file) {
  std::string leaf(name);
  int at = HandleOf(directory);
  struct stat likeStatus {};
  if (::fstat(like.handle, &likeStatus) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  struct stat existing {};
  if (::fstatat(at, leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(existing.st_mode) || IsReadOnly(existing)) {
      return kAccessDenied;  // a link, a directory, a device or a read-only file in the way
    }
    // A name that leads to `like` itself (a hard link, or names cut so short that they are
    // one name) must never lose it.
    if (existing.st_dev == likeStatus.st_dev && existing.st_ino == likeStatus.st_ino) {
      return kAccessDenied;
    }
    // A file left by an earlier run goes, and the work file is made anew rather than emptied:
    // a file linked under another name keeps its contents, and FAT through fusefat cannot
    // grow a file past one cluster again once it has been cut (its writes fail with EPERM).
    if (::unlinkat(at, leaf.c_str(), 0) != 0) {
      return DosErrorFromErrno(errno, Transfer::kNone);
    }
  }
  // The permission bits only: a copy never carries set-user-ID, set-group-ID or sticky bits.
  // The file is made closed to all but its creator, and opened up to them only once its owner
  // and group are the pointer file's, so that nobody else can open it in between (a directory
  // whose group is inherited, or a default ACL, would otherwise let them).
  mode_t mode = likeStatus.st_mode & 0777;
  Descriptor fd(::openat(at, leaf.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) {
    // EEXIST: something took the name since it was cleared.
    return errno == EEXIST ? kAccessDenied : DosErrorFromErrno(errno, Transfer::kNone);
  }
  // Owner and group, then the mode. Both are kept where the file system can hold them; where
  // it cannot (FAT, exFAT or NTFS through FUSE), the work file keeps what the file system
  // gives it.
  if (::fchown(fd.get(), likeStatus.st_uid, likeStatus.st_gid) != 0) {
    [[maybe_unused]] int groupOnly = ::fchown(fd.get(), static_cast<uid_t>(-1), likeStatus.st_gid);
  }
  if (::fchmod(fd.get(), mode) != 0 && !IsUnsupported(errno)) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  file = File{fd.release(), like.recordSize, PathIn(directory, name)};
  return kDone;
}

DosError PosixFileSystem::ReadAt(File& file, std::uint64_t offset, std::span<std::byte> buffer,
                                 std::size_t& got) {
  got = 0;
  while (got < buffer.size()) {
    ssize_t count = ::pread(file.handle, buffer.data() + got, buffer.size() - got,
                            static_cast<off_t>(offset + got));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return DosErrorFromErrno(errno, Transfer::kReading);
    }
    if (count == 0) {
      break;
    }
    got += static_cast<std::size_t>(count);
  }
  return kDone;
}

DosError PosixFileSystem::SizeOf(File& file, std::uint64_t& size) {
  struct stat status {};
  if (::fstat(file.handle, &status) != 0) {
    return DosErrorFromErrno(errno, Transfer::kReading);
  }
  size = static_cast<std::uint64_t>(status.st_size);
  return kDone;
}

void PosixFileSystem::FindData(const File& file, std::uint64_t offset, std::uint64_t& dataStart,
                               std::uint64_t& dataEnd) {
  dataStart = offset;
  dataEnd = kNoData;
  off_t data = ::lseek(file.handle, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) {
    // ENXIO: only a hole follows, or the file ends before the offset. Anything else (a file
    // system that cannot say): everything is data.
    if (errno == ENXIO) {
      dataStart = kNoData;
    }
  } else {
    off_t hole = ::lseek(file.handle, data, SEEK_HOLE);
    dataStart = static_cast<std::uint64_t>(data);
    if (hole > data) {
      dataEnd = static_cast<std::uint64_t>(hole);
    }
  }
}

DosError PosixFileSystem::WriteAt(File& file, std::uint64_t offset,
                                  std::span<const std::byte> bytes) {
  std::size_t stored = 0;
  while (stored < bytes.size()) {
    ssize_t count = ::pwrite(file.handle, bytes.data() + stored, bytes.size() - stored,
                             static_cast<off_t>(offset + stored));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      DosError error = count == 0 ? kShortWrite : DosErrorFromErrno(errno, Transfer::kWriting);
      // A file that now ends in the bytes written is cut back to its last whole record, so
      // that it never ends in a torn one.
      struct stat status {};
      auto end = static_cast<off_t>(offset + stored);
      if (::fstat(file.handle, &status) == 0 && status.st_size == end) {
        [[maybe_unused]] int cut =
            ::ftruncate(file.handle, end - static_cast<off_t>(stored % file.recordSize));
      }
      return error;
    }
    stored += static_cast<std::size_t>(count);
  }
  return kDone;
}

DosError PosixFileSystem::Truncate(File& file, std::uint64_t size) {
  if (::ftruncate(file.handle, static_cast<off_t>(size)) != 0) {
    return DosErrorFromErrno(errno, Transfer::kWriting);
  }
  return kDone;
}

DosError PosixFileSystem::Sync(File& file, SyncMode mode) {
  if (mode == SyncMode::kStart) {
    StartWritingBack(file.handle);
    return kDone;
  }
  if (::fsync(file.handle) != 0) {
    return DosErrorFromErrno(errno, Transfer::kWriting);
  }
  return kDone;
}

DosError PosixFileSystem::Close(File& file) {
  int handle = file.handle;
  file.handle = -1;  // released by the system even when close reports an error
  if (::close(handle) != 0) {
    return DosErrorFromErrno(errno, Transfer::kWriting);
  }
  return kDone;
}

DosError PosixFileSystem::Delete(const Directory& directory, std::string_view name) {
  std::string leaf(name);
  int at = HandleOf(directory);
  struct stat status {};
  if (::fstatat(at, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
      IsReadOnly(status)) {
    return kAccessDenied;
  }
  if (::unlinkat(at, leaf.c_str(), 0) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  return kDone;
}

namespace posix {

DosError RefusedAsBackup(int directory, const char* name) {
  struct stat status {};
  if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!S_ISREG(status.st_mode) || IsReadOnly(status))) {
    return kAccessDenied;
  }
  return kDone;
}

}  // namespace posix

DosError PosixFileSystem::Link(const Directory& directory, std::string_view name,
                               std::string_view newName) {
  std::string from(name);
  std::string to(newName);
  int at = HandleOf(directory);
  if (::linkat(at, from.c_str(), at, to.c_str(), 0) != 0) {
    int error = errno;
    return IsUnsupported(error) ? kInvalidFunction : DosErrorFromErrno(error, Transfer::kNone);
  }
  return kDone;
}

DosError PosixFileSystem::SyncDirectory(const Directory& directory) {
  // Some file systems cannot sync a directory and say so with EINVAL; nothing is lost there.
  if (::fsync(HandleOf(directory)) != 0 && errno != EINVAL) {
    return DosErrorFromErrno(errno, Transfer::kWriting);
  }
  return kDone;
}

}  // namespace host
