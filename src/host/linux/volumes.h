// What kind of volume a descriptor lies on, where it matters to a run.
#pragma once

namespace host {

// Whether the open file is one that the kernel makes up as it is read (/proc, /sys and their
// kin): no pointer file.
bool IsKernelFile(int fd);

// Whether the open directory lies on a FUSE volume, which finds a name in any letter case.
bool IsOnFuseVolume(int directory);

}  // namespace host
