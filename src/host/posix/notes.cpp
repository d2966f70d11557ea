// The note a run leaves in the conference's lock file: the file's bytes, written through the
// held lock's descriptor and flushed to stable storage before the step it guards. The lock is
// taken on the file as a whole (flock), so its bytes are free to hold the note.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "host/dos_errors.h"
#include "host/posix/descriptor.h"
#include "host/posix/files.h"
#include "host/posix/helpers.h"

namespace host {
namespace {

// The longest note a run leaves; more is never read.
constexpr std::size_t kLongestNote = 256;

}  // namespace

DosError PosixFileSystem::LeaveNote(const Lock& conferenceLock, std::string_view note) {
  int fd = conferenceLock.handle;
  std::size_t at = 0;
  while (at < note.size()) {
    ssize_t wrote = ::pwrite(fd, note.data() + at, note.size() - at, static_cast<off_t>(at));
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return wrote < 0 ? DosErrorFromErrno(errno, Transfer::kWriting) : kShortWrite;
    }
    at += static_cast<std::size_t>(wrote);
  }
  // Cut only where the file is longer: FAT through FUSE refuses a cut to the size it has.
  struct stat status {};
  if (::fstat(fd, &status) != 0 ||
      (status.st_size > static_cast<off_t>(note.size()) &&
       ::ftruncate(fd, static_cast<off_t>(note.size())) != 0) ||
      ::fdatasync(fd) != 0) {
    return DosErrorFromErrno(errno, Transfer::kWriting);
  }
  return kDone;
}

std::string PosixFileSystem::NoteIn(const Directory& directory, std::string_view name) {
  if (name.empty()) {
    return {};
  }
  std::string leaf(name);
  int at = posix::HandleOf(directory);
  // Only a regular file is opened, never through a link: a device or a FIFO under the name
  // holds no note.
  struct stat named {};
  if (::fstatat(at, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
    return {};
  }
  posix::Descriptor fd(
      ::openat(at, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat opened {};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
    return {};
  }
  char note[kLongestNote];
  ssize_t got = -1;
  do {
    got = ::pread(fd.get(), note, sizeof note, 0);
  } while (got < 0 && errno == EINTR);
  return got > 0 ? std::string(note, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace host
