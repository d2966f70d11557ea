// The open that only Linux has, for the path walk: a descriptor that names a file or directory
// without opening it for reading or writing (O_PATH), so that what it names is never opened,
// whatever it is (a FIFO, a device), before the walk has looked at it.
#pragma once

#include <fcntl.h>

namespace host {

inline constexpr int kOpenOnlyToName = O_PATH;

}  // namespace host
