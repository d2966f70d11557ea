// The small helpers that the files of the POSIX host share: the run directory's descriptor, the
// DOS read-only attribute, what a look at a file tells, the renames that any POSIX system has
// and a root process taking a user's rights.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "host/file_types.h"

namespace host::posix {

// The descriptor the run's directory is held open by.
inline int HandleOf(const Directory& directory) {
  return static_cast<int>(directory.handle);
}

// The DOS read-only attribute is the owner-write bit, whoever runs the program.
inline bool IsReadOnly(const struct stat& status) {
  return (status.st_mode & S_IWUSR) == 0;
}

// What a look at a file tells of its content: which file it is, its size and its times.
inline FileVersion VersionOf(const struct stat& status) {
  return FileVersion{
      .device = status.st_dev,
      .index = status.st_ino,
      .size = status.st_size,
      .modified = status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec,
      .changed = status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec,
  };
}

// What a file system answers for an operation it cannot do at all (a link on FAT, a mode or
// an owner on a FUSE volume), or that this process may not do there.
bool IsUnsupported(int error);

// A no-replace rename for a kernel or file system that has no rename of its own that never
// replaces. Defined beside the file I/O.
DosError RenameWithoutReplacing(int directory, const char* from, const char* to);

// 5 where the name in the directory is anything but a regular file, or a read-only one: a file
// that Delete would not take as a backup, and that is never set aside either; 0 otherwise.
// Defined beside the file I/O.
DosError RefusedAsBackup(int directory, const char* name);

// Takes the user's rights for good, with the user's groups (or, for a user the system does not
// know, the group given) and none of root's: real, effective, saved and file-system IDs all the
// user's, so that nothing the process does afterwards can regain root. Defined beside the
// identity.
DosError BecomeUser(uid_t user, gid_t group);

}  // namespace host::posix
