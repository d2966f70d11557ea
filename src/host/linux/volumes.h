// What kind of volume a descriptor lies on, where it matters to a run.
#pragma once

namespace host {

// Whether the open file is one that the kernel makes up as it is read (/proc, /sys and their
// kin): no pointer file.
bool IsKernelFile(int fd);

// Whether the open directory lies on a FUSE volume, which finds a name in any letter case.
bool IsOnFuseVolume(int directory);

// Whether the open directory's file system keeps no mode of a file's own: FAT, exFAT and NTFS,
// in the kernel or through FUSE (whose volumes here are those), where the mount gives every
// file the same mode.
bool HoldsNoModes(int directory);

}  // namespace host
