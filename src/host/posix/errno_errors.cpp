// errno onto DOS error numbers, for the POSIX host.
#include <cerrno>

#include "host/dos_errors.h"

namespace host {

// Turns a failed call's errno into the DOS error number that the file operations return. The
// transfer settles the cases where one errno means different things while reading, writing or
// doing neither. The value comes in as an argument, so a caller can save errno before a cleanup
// call overwrites it.
DosError DosErrorFromErrno(int error, Transfer transfer) {
  switch (error) {
    case 0:
      return kDone;
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kNoFreeHandle;
    case EACCES:
    case EPERM:
    case EEXIST:
    case EISDIR:
    case ELOOP:
    case ETXTBSY:
      return kAccessDenied;
    case EBADF:
      return kInvalidHandle;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      // A full disk met while writing is kShortWrite; the same errno from a call passed kNone,
      // such as a rename, is kGeneralFailure.
      return transfer == Transfer::kWriting ? kShortWrite : kGeneralFailure;
    case EROFS:
      return kWriteProtected;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      return kDriveNotReady;
    case EIO:
      if (transfer == Transfer::kReading) {
        return kReadFault;
      }
      return transfer == Transfer::kWriting ? kWriteFault : kGeneralFailure;
    default:
      return kGeneralFailure;
  }
}

}  // namespace host
