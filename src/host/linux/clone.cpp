// Makes a file share another's extents (FICLONE, FICLONERANGE) where the file system can.
#include <linux/fs.h>
#include <sys/ioctl.h>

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

}  // namespace host
