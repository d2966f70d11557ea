// Makes a file share another's extents (FICLONE, FICLONERANGE) where the file system can.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "host/dos_errors.h"
#include "host/posix/files.h"

namespace host {

DosError PosixFileSystem::CloneInto(const File& from, File& to, bool& cloned) {
  cloned = ::ioctl(to.handle, FICLONE, from.handle) == 0;
  if (cloned) {
    return kDone;
  }
  int error = errno;
  // A file system, kernel or pair of files that cannot share extents: nothing was changed.
  if (error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == EINVAL ||
      error == EBADF || error == EPERM || error == ENOSYS || error == ETXTBSY) {
    return kDone;
  }
  return DosErrorFromErrno(error, Transfer::kWriting);
}

DosError PosixFileSystem::AppendClone(const File& from, std::uint64_t offset, std::uint64_t length,
                                      File& to, bool& cloned) {
  file_clone_range range{
      .src_fd = from.handle, .src_offset = offset, .src_length = length, .dest_offset = offset};
  // Whatever stops a clone (no shared extents here, a range the file system cannot share, a
  // full disk), the bytes are written instead.
  cloned = ::ioctl(to.handle, FICLONERANGE, &range) == 0;
  return kDone;
}

// A file of the directory's own that no name leads to (O_TMPFILE): it is gone as soon as it is
// closed, or the program killed. A kernel or file system without such files, or one that
// cannot share the extents, makes nothing.
DosError PosixFileSystem::CloneUnnamed(const Directory& in, const File& from, File& copy,
                                       bool& made) {
  made = false;
  int handle = in.handle >= 0 ? ::openat(in.handle, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)
                              : ::open(in.path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (handle < 0) {
    return kDone;
  }
  if (::ioctl(handle, FICLONE, from.handle) != 0) {
    ::close(handle);
    return kDone;
  }
  copy.handle = handle;
  copy.recordSize = from.recordSize;
  copy.storedName.clear();
  made = true;
  return kDone;
}

void PosixFileSystem::DropUnnamed(File& copy) {
  // Where the extents cannot be given back now, closing frees them all the same.
  int cut = ::ftruncate(copy.handle, 0);
  static_cast<void>(cut);
  ::close(copy.handle);
  copy.handle = -1;
}

}  // namespace host
