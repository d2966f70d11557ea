// Files with DOS semantics, as the message base needs them.
//
// Every operation returns a DOS error number, 0 when it succeeded, and passes its results
// back through out-parameters. A run finds its directory once, by its DOS name
// ("C:\MIRETH\MWORK"), and opens it; every file is then named within that directory, by the
// name it has there (NameIn), so that nothing done to the path afterwards can send a later
// operation elsewhere. This class is the single seam through which the program touches a
// file, so a test can make any chosen call fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  bool holdsOffWriters = false;  // other programs' opens for writing wait until we let them go

  bool IsHeld() const { return handle >= 0; }
};

// What a name in a directory is, as far as the process may use it: for a look that changes
// nothing (zapmark-list --check).
struct FileFacts {
  bool exists = false;
  bool regular = false;    // a regular file
  bool readOnly = false;   // the DOS read-only attribute
  bool mayWrite = false;   // the process may write it; for the directory, make files in it
  bool othersOwn = false;  // a user other than the process's owns it (and the process is not root)
  std::uint64_t size = 0;
};

enum class RenameMode {
  kNoReplace,  // a taken new name fails with 5 and changes nothing
  kReplace,    // the new name is replaced at once, never missing in between
  kExchange,   // both names must exist; their files trade places at once
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Finds the directory by its DOS name, each component without regard to letter case (the
  // exact spelling first), following symbolic links, and opens it for the run. With root's
  // rights, a link in a directory of a user other than root may only lead to something of
  // that user or of root (5 otherwise).
  virtual DosError OpenDirectory(std::string_view name, Directory& directory) = 0;
  virtual void CloseDirectory(Directory& directory) = 0;
  // Where the process has root's rights in a directory that another user may write, takes
  // that user's rights and groups for the rest of its life, before it opens anything in the
  // directory, so that the kernel refuses it whatever that user could not do: the
  // directory's owner; in a directory of root's that a group or everyone may write, the owner
  // of `file` there where that is not root; where it is root (or there is none), the process
  // stays root but opens no file there through a symbolic link. Changes nothing otherwise.
  virtual DosError ActAsOwner(Directory& directory, std::string_view file) = 0;
  // The name a DOS file name has in the directory: the file's stored spelling when it is
  // there in any letter case (the exact spelling first), otherwise the name in the letter case
  // of `caseLike`, for a file still to be made.
  virtual std::string NameIn(Directory& directory, std::string_view name,
                             std::string_view caseLike) = 0;

  // Opens an existing regular file that may be written, at its start; never creates one. A
  // read-only file, or one the process may not write, cannot be opened this way. The file is
  // only read through it, so that nothing of the program's own keeps a lock from holding off
  // other writers.
  virtual DosError OpenExisting(const Directory& directory, std::string_view name,
                                std::size_t recordSize, File& file) = 0;
  // Opens an existing regular file for reading only; never creates or changes one, and a
  // read-only file opens as well as any other.
  virtual DosError OpenForReading(const Directory& directory, std::string_view name,
                                  std::size_t recordSize, File& file) = 0;
  // Creates the file for writing, empty; an existing one is replaced by a new file. Never
  // follows a symbolic link and never empties or removes `like` itself (5). The file gets the
  // permission bits, owner and group of `like` (the owner and group where the process may set
  // them).
  virtual DosError CreateLike(const Directory& directory, std::string_view name, const File& like,
                              File& file) = 0;

  // Tells whether the read position has reached the file's size.
  virtual DosError AtEnd(File& file, bool& atEnd) = 0;
  // The file's size in bytes.
  virtual DosError SizeOf(File& file, std::uint64_t& size) = 0;
  // Reads until the buffer is full or the file ends; `got` says how many bytes arrived.
  virtual DosError Read(File& file, std::span<std::byte> buffer, std::size_t& got) = 0;
  // Writes every byte, or fails with 101 when the disk is full. A file never keeps a torn
  // record from a failed write.
  virtual DosError Write(File& file, std::span<const std::byte> bytes) = 0;
  // Where the file system shares extents between files, makes `to` (open for writing, and
  // empty) hold the whole of `from` without copying it; `cloned` says whether it did. Where it
  // cannot, nothing is changed and `cloned` is false.
  virtual DosError CloneInto(const File& from, File& to, bool& cloned) = 0;
  // Where the file system shares extents between files, appends to `to` (open for writing,
  // with `offset` as its size and position) the `length` bytes of `from` that start at
  // `offset`, without copying them, and moves the position past them; `cloned` says whether
  // it did. Where it cannot, whatever the reason, `cloned` is false and the position stays:
  // whatever a clone cut short left lies within the range, so writing the bytes there makes
  // the file whole.
  virtual DosError AppendClone(const File& from, std::uint64_t offset, std::uint64_t length,
                               File& to, bool& cloned) = 0;
  // Writes every byte at the offset, whatever the file's position, or fails as Write does.
  virtual DosError WriteAt(File& file, std::uint64_t offset, std::span<const std::byte> bytes) = 0;
  // Cuts the file to the size.
  virtual DosError Truncate(File& file, std::uint64_t size) = 0;
  // Flushes the file to stable storage.
  virtual DosError Sync(File& file) = 0;
  virtual DosError Close(File& file) = 0;

  // Tries once, without waiting, to lock the open file. `taken` is false when another process
  // holds a lock that conflicts with the mode. The lock stays when the file is closed, and it
  // holds the file only for reading, whatever the file was opened for.
  virtual DosError TryLock(const File& file, LockMode mode, Lock& lock, bool& taken) = 0;
  // Lets go of the lock, and of any writers it holds off; nothing is left to fail the run.
  virtual void Unlock(Lock& lock) = 0;
  // Where the host can, holds off every other program's open of the locked file for writing
  // (and for a writable mapping) until the run lets it go: the opener waits. `writerOpen` says
  // that another program has the file open for writing or mapped writable now; then nothing
  // is held off. Where the host cannot tell (no lease for this process or file system, or a
  // host whose opens share no writing anyway), nothing is held off and `writerOpen` is false.
  virtual DosError HoldOffWriters(Lock& lock, bool& writerOpen) = 0;
  // Whether another program's open for writing waits on the lock's hold: it has found the
  // file, and it writes into that file once it is let go. False when nothing is held off.
  virtual DosError WriterWaits(const Lock& lock, bool& waits) = 0;
  // Lets waiting writers go on, and holds off no more; the lock itself stays.
  virtual void LetWritersGo(Lock& lock) = 0;
  // Whether the name still leads to the locked file; false when it leads elsewhere or nowhere.
  virtual DosError LeadsTo(const Directory& directory, std::string_view name, const Lock& lock,
                           bool& leads) = 0;
  // Begins to watch the locked file for other programs' changes: notes its version.
  virtual DosError Watch(Lock& lock) = 0;
  // Whether nothing wrote, truncated or replaced the locked file since Watch. When a writer
  // waits on the lock's hold, the answer is no, and the writer is let go on at once.
  virtual DosError Unchanged(Lock& lock, bool& unchanged) = 0;

  // Deletes a file; a read-only file may not be deleted (5).
  virtual DosError Delete(const Directory& directory, std::string_view name) = 0;
  // Gives an existing file a second name; fails with 5 when the new name is taken and with
  // 1 where the file system has no links.
  virtual DosError Link(const Directory& directory, std::string_view name,
                        std::string_view newName) = 0;
  // Renames a file within the directory. Fails with 1 where the mode is not supported.
  virtual DosError Rename(const Directory& directory, std::string_view name,
                          std::string_view newName, RenameMode mode) = 0;
  // Flushes the directory to stable storage.
  virtual DosError SyncDirectory(const Directory& directory) = 0;
  // The program that holds a lock on the open file, as the host can name it ("zapmark,
  // process 4242"); empty where it cannot say.
  virtual std::string HolderOf(const File& file) = 0;
  // Looks at the name in the directory ("." for the directory itself); a name that is not
  // there is no failure.
  virtual DosError Inspect(const Directory& directory, std::string_view name, FileFacts& facts) = 0;
};

}  // namespace host
