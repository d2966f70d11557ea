// What kind of volume a descriptor lies on, as Linux tells by the file system's magic number.
#include "host/linux/volumes.h"

#include <sys/statfs.h>

#include <algorithm>
#include <iterator>

namespace host {

// A file that the kernel makes up as it is read (/proc, /sys and their kin): it claims a size
// of nothing and yields bytes all the same, or blocks a reader. It is no pointer file.
bool IsKernelFile(int fd) {
  constexpr decltype(statfs::f_type) kKernelFileSystems[] = {
      0x9fa0,      // proc
      0x62656572,  // sysfs
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0x62656570,  // configfs
      0x27e0eb,    // cgroup
      0x63677270,  // cgroup2
  };
  struct statfs volume {};
  if (::fstatfs(fd, &volume) != 0) {
    return false;
  }
  return std::find(std::begin(kKernelFileSystems), std::end(kKernelFileSystems), volume.f_type) !=
         std::end(kKernelFileSystems);
}

// A FUSE volume of a file system blind to case (FAT, exFAT or NTFS through FUSE) finds a name
// in any case, but the kernel keeps a node for each spelling: a file replaced under one
// spelling still shows its old records under another until the volume is remounted. There
// names take the spelling the directory holds, which the board and every other program see.
bool IsOnFuseVolume(int directory) {
  constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;
  struct statfs volume {};
  return ::fstatfs(directory, &volume) == 0 && volume.f_type == kFuseMagic;
}

// A lock file there is kept as it is: a new one would be no better.
bool HoldsNoModes(int directory) {
  struct statfs volume {};
  if (::fstatfs(directory, &volume) != 0) {
    return false;
  }
  switch (static_cast<unsigned long>(volume.f_type)) {
    case 0x4d44:      // FAT
    case 0x2011BAB0:  // exFAT
    case 0x5346544e:  // NTFS
    case 0x7366746e:  // NTFS (ntfs3)
    case 0x65735546:  // FUSE
      return true;
    default:
      return false;
  }
}

}  // namespace host
