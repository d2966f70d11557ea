// The one place where a host's error code (errno, or a Windows error) becomes a DOS error
// number.
#pragma once

#include <cstdint>

#include "host/file_types.h"

namespace host {

enum class Transfer { kNone, kReading, kWriting };

// Maps errno onto a DOS error number. `transfer` says whether the failed call was moving data
// in or out, which decides between a read fault, a write fault and a full disk.
DosError DosErrorFromErrno(int error, Transfer transfer);

// Maps a Windows system error code (GetLastError) onto a DOS error number: the DOS numbers
// 2 to 6 stay as they are, a sharing or lock violation or a taken name is 5, a full disk on a
// write is 101, and the Windows codes of the DOS critical errors (19 write-protected to 31
// general failure) are 150 plus the critical-error code. Pure, so every host can test it.
DosError DosErrorFromWindows(std::uint32_t error, Transfer transfer);

}  // namespace host
