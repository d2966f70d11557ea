// A file system of a given kind made in an image file and mounted for one test, as root: the
// kernel's own (ext4, xfs, btrfs through a loop device; tmpfs; overlay) or one through FUSE
// (fusefat, exfat-fuse, ntfs-3g). Unmounted and removed whatever the test did.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testing_support {

enum class Mounter { kLoop, kTmpfs, kOverlay, kFuseFat, kExfatFuse, kNtfs3g };

struct FileSystemKind {
  std::string name;
  Mounter mounter;
  std::vector<std::string> make;  // the program that makes it and its switches; the image last
  // The end-to-end cases left out, each with what the file system cannot hold.
  std::vector<std::pair<std::string, std::string>> leftOut;
};

// A kind shows in a test's name and messages by its name.
inline void PrintTo(const FileSystemKind& kind, std::ostream* out) {
  *out << kind.name;
}

// Every kind the matrix runs on.
const std::vector<FileSystemKind>& FileSystemKinds();
// The kind of that name; throws when there is none.
const FileSystemKind& KindNamed(const std::string& name);

// The programs a kind needs that this machine lacks; empty when it can be mounted.
std::vector<std::string> MissingPrograms(const FileSystemKind& kind);

// Runs a program found on PATH, /usr/sbin or /sbin; its output goes to `log`. The exit status,
// or -1.
int RunProgram(const std::vector<std::string>& command, const std::filesystem::path& log);

class Volume {
 public:
  explicit Volume(const FileSystemKind& kind);  // made and mounted; throws on failure
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;
  ~Volume();

  const std::filesystem::path& root() const { return mountPoint_; }
  // Unmounted and mounted again: what is read afterwards comes from the volume itself.
  void Remount();
  // What the tools printed, for a failure's message.
  std::string Log() const;

 private:
  void Mount();
  void Unmount();

  const FileSystemKind& kind_;
  TempDir base_;  // on the host's own file system
  std::filesystem::path image_;
  std::filesystem::path mountPoint_;
  std::filesystem::path log_;
  std::string loopDevice_;  // exfat-fuse needs a block device
  pid_t fuseDaemon_ = -1;   // fusefat runs in the foreground, so that its exit can be awaited
  bool mounted_ = false;
};

}  // namespace testing_support
