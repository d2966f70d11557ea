// The small helpers that the files of the POSIX host share: the run directory's descriptor and
// the DOS read-only attribute.
#pragma once

#include <sys/stat.h>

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

}  // namespace host::posix
