// The renames that only Linux has (renameat2: the rename that never replaces, the exchange of
// two names, also for the lock file's replacement) and the write-back started early
// (sync_file_range).
#include "host/linux/renames.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "host/dos_errors.h"
#include "host/posix/files.h"
#include "host/posix/helpers.h"

namespace host {

bool ExchangeNames(int directory, const char* one, const char* other) {
  return ::renameat2(directory, one, directory, other, RENAME_EXCHANGE) == 0;
}

using posix::HandleOf;
using posix::RefusedAsBackup;
using posix::RenameWithoutReplacing;

DosError PosixFileSystem::Rename(const Directory& directory, std::string_view name,
                                 std::string_view newName, RenameMode mode) {
  std::string from(name);
  std::string to(newName);
  int at = HandleOf(directory);
  switch (mode) {
    case RenameMode::kReplace:
      if (::renameat(at, from.c_str(), at, to.c_str()) != 0) {
        return DosErrorFromErrno(errno, Transfer::kNone);
      }
      return kDone;
    case RenameMode::kNoReplace:
      if (::renameat2(at, from.c_str(), at, to.c_str(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        // EINVAL says the flag is unsupported, never that the name is free.
        if (error == EINVAL || error == ENOSYS) {
          return RenameWithoutReplacing(at, from.c_str(), to.c_str());
        }
        return DosErrorFromErrno(error, Transfer::kNone);
      }
      return kDone;
    case RenameMode::kSetAside:
      if (DosError refused = RefusedAsBackup(at, from.c_str()); refused != kDone) {
        return refused;
      }
      return Rename(directory, name, newName, RenameMode::kNoReplace);
    case RenameMode::kExchange:
      if (!ExchangeNames(at, from.c_str(), to.c_str())) {
        int error = errno;
        return (error == EINVAL || error == ENOSYS) ? kInvalidFunction
                                                    : DosErrorFromErrno(error, Transfer::kNone);
      }
      return kDone;
  }
  return kInvalidFunction;
}

void StartWritingBack(int file) {
  static_cast<void>(::sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE));
}

}  // namespace host
