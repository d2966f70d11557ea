// The values that pass through the file system seam: DOS error numbers, open files, the run's
// directory, a file's version, locks, what a look finds, what a file is opened for and the ways
// to rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// A DOS error number; 0 is success.
using DosError = int;

inline constexpr DosError kDone = 0;
inline constexpr DosError kInvalidFunction = 1;  // the operation is not supported here
inline constexpr DosError kFileNotFound = 2;
inline constexpr DosError kPathNotFound = 3;
inline constexpr DosError kNoFreeHandle = 4;
inline constexpr DosError kAccessDenied = 5;
inline constexpr DosError kInvalidHandle = 6;
// Another program has the file open in a way that shares no access with the open asked for
// (DOS file sharing): it is in use, not missing or forbidden.
inline constexpr DosError kSharingViolation = 32;
inline constexpr DosError kShortRead = 100;
inline constexpr DosError kShortWrite = 101;
inline constexpr DosError kWriteProtected = 150;  // 150 + critical-error code 0
inline constexpr DosError kDriveNotReady = 152;   // 150 + 2
inline constexpr DosError kWriteFault = 160;      // 150 + 10
inline constexpr DosError kReadFault = 161;       // 150 + 11
inline constexpr DosError kGeneralFailure = 162;  // 150 + 12

// An open file of fixed-size records.
struct File {
  int handle = -1;
  std::size_t recordSize = 1;
  // The file's path as it stands on the host, in its stored letter case.
  std::string storedName;
  // Where the host renames an open file through a second handle of its own (on Windows one
  // with delete access, taken only for the publish): that handle, while the run has it.
  int renameHandle = -1;

  bool IsOpen() const { return handle >= 0; }
};

// A directory, found once by its DOS name and held open for the run.
struct Directory {
  int handle = -1;   // where the host can hold a directory open
  std::string path;  // as found on the host, in its stored letter case
  // Its names, in byte order, where it had to be read to find a name; it is read at most once.
  std::optional<std::vector<std::string>> names;
  // Whether a file in it may be opened through a symbolic link: not by root in a directory
  // that others may write.
  bool followsLinks = true;

  bool IsOpen() const { return !path.empty(); }
};

// What a file is and holds at one moment, as far as the host can tell: which file it is, its
// size and its times of last change. Two equal versions mean that nobody wrote, truncated or
// replaced the file in between.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t index = 0;  // the file's number on its device
  std::int64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  std::int64_t changed = 0;

  bool operator==(const FileVersion&) const = default;
};

enum class LockMode {
  kShared,     // readers: any number at once, while no run holds the file
  kExclusive,  // a run: nobody else at all
};

// A lock on a file. It belongs to the process that holds it, outlives the handle of the file
// it was taken through, and ends with the process, however that ends: no lock is ever left
// behind. While a lock watches its file, it keeps what the file was when the watch began.
struct Lock {
  int handle = -1;
  FileVersion watched;
  bool watchesWriters = false;  // a lease tells the run of other programs' opens for writing
  bool writerCame = false;      // a writer came before the watch for writers was let go

  bool IsHeld() const { return handle >= 0; }
};

// Which file a name leads to: its device and its number there (0 and 0 where the host cannot
// say).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;

  bool operator==(const FileIdentity&) const = default;
};

// What a name in a directory is, as far as the process may use it: for a look that changes
// nothing (zapmark-list --check).
struct FileFacts {
  bool exists = false;
  bool regular = false;    // a regular file
  bool link = false;       // the name itself is a symbolic link, whether or not it leads anywhere
  bool readOnly = false;   // the DOS read-only attribute
  bool mayWrite = false;   // the process may write it; for the directory, make files in it
  bool othersOwn = false;  // a user other than the process's owns it (and the process is not root)
  std::uint64_t size = 0;
  FileIdentity identity;
  // Its last data write and its last change of any kind (a write, a rename, a link), in
  // nanoseconds; 0 where the host does not tell.
  std::int64_t modified = 0;
  std::int64_t changed = 0;
};

// How far a flush of a file goes.
enum class SyncMode {
  // Starts writing what the file holds to the disk, without waiting for it, so that the flush
  // that follows has little left to do. Only a hint: it always answers 0, and nothing here
  // can fail the run.
  kStart,
  // Flushes the file to stable storage.
  kStable,
};

// What an existing file is opened for.
enum class Access {
  kForUpdate,   // a file the run will replace: it must not be read-only
  kForReading,  // only read: any regular file
};

enum class RenameMode {
  kNoReplace,  // a taken new name fails with 5 and changes nothing
  kReplace,    // the new name is replaced at once, never missing in between
  kExchange,   // both names must exist; their files trade places at once
  // A file that could be deleted set aside under a name of the run's own, so that it can take
  // its name back: as kNoReplace, and it fails as Delete would (2 where there is none, 5 for a
  // read-only file or anything but a regular file, which Delete would not take as a backup
  // either), changing nothing then.
  kSetAside,
};

}  // namespace host
