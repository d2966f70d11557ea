// The one place where a host errno becomes a DOS error number.
#pragma once

#include "host/files.h"

namespace host {

enum class Transfer { kNone, kReading, kWriting };

// Maps errno onto a DOS error number. `transfer` says whether the failed call was moving data
// in or out, which decides between a read fault, a write fault and a full disk.
DosError DosErrorFromErrno(int error, Transfer transfer);

}  // namespace host
