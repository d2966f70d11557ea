// Windows system error codes onto DOS error numbers, by pure code that every host builds.
#include "host/dos_errors.h"

namespace host {

namespace {

// The Windows system error codes the mapping names (winerror.h), spelled out so that the
// mapping is plain code on every host.
constexpr std::uint32_t kWinSuccess = 0;
constexpr std::uint32_t kWinFileNotFound = 2;
constexpr std::uint32_t kWinPathNotFound = 3;
constexpr std::uint32_t kWinTooManyOpenFiles = 4;
constexpr std::uint32_t kWinAccessDenied = 5;
constexpr std::uint32_t kWinInvalidHandle = 6;
constexpr std::uint32_t kWinWriteProtect = 19;  // the first critical error, code 0
constexpr std::uint32_t kWinGenFailure = 31;    // the last, code 12
constexpr std::uint32_t kWinSharingViolation = 32;
constexpr std::uint32_t kWinLockViolation = 33;
constexpr std::uint32_t kWinHandleDiskFull = 39;
constexpr std::uint32_t kWinFileExists = 80;
constexpr std::uint32_t kWinDiskFull = 112;
constexpr std::uint32_t kWinInvalidName = 123;
constexpr std::uint32_t kWinBadPathname = 161;
constexpr std::uint32_t kWinAlreadyExists = 183;
constexpr std::uint32_t kWinFilenameTooLong = 206;

}  // namespace

DosError DosErrorFromWindows(std::uint32_t error, Transfer transfer) {
  if (error >= kWinWriteProtect && error <= kWinGenFailure) {
    return kWriteProtected + static_cast<DosError>(error - kWinWriteProtect);
  }
  switch (error) {
    case kWinSuccess:
      return kDone;
    case kWinFileNotFound:
      return kFileNotFound;
    case kWinPathNotFound:
    case kWinInvalidName:
    case kWinBadPathname:
    case kWinFilenameTooLong:
      return kPathNotFound;
    case kWinTooManyOpenFiles:
      return kNoFreeHandle;
    case kWinAccessDenied:
    case kWinSharingViolation:
    case kWinLockViolation:
    case kWinFileExists:
    case kWinAlreadyExists:
      return kAccessDenied;
    case kWinInvalidHandle:
      return kInvalidHandle;
    case kWinDiskFull:
    case kWinHandleDiskFull:
      return transfer == Transfer::kWriting ? kShortWrite : kGeneralFailure;
    default:
      return kGeneralFailure;
  }
}

}  // namespace host
