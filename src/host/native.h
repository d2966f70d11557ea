// The file system and terminal of the host this build is for.
#pragma once

#ifdef _WIN32
#include "host/windows/files.h"
#include "host/windows/terminal.h"
#else
#include "host/posix/files.h"
#include "host/posix/terminal.h"
#endif

namespace host {

#ifdef _WIN32
using NativeFileSystem = WindowsFileSystem;
using NativeTerminal = WindowsTerminal;
#else
using NativeFileSystem = PosixFileSystem;
using NativeTerminal = ProcessTerminal;
#endif

}  // namespace host
