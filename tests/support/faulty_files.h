// A file system that passes every call to a real one, counts the calls, and can make one
// chosen call fail with a chosen class of error; it can also play a file system without
// links or without an atomic exchange.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/forwarding_files.h"

namespace testing_support {

enum class FileOperation {
  kOpenDirectory,
  kActAsOwner,
  kOpen,
  kCreateLike,
  kSizeOf,
  kReadAt,
  kClone,
  kAppendClone,
  kWriteAt,
  kTruncate,
  kSync,
  kClose,
  kTryLock,       // the conference's lock, or a lock on a file
  kHold,          // a watch begun on a file: its hold, and its version noted
  kWatchWriters,  // a watch begun anew for the writers
  kLeadsTo,
  kWatch,         // a watch begun anew for the version
  kWrittenSince,  // a watch's question
  kDelete,
  kSetAside,
  kLink,
  kRename,
  kSyncDirectory,
  kLeaveNote,  // a note left in the conference's lock file, or taken away
};

const char* NameOf(FileOperation operation);

enum class FaultClass {
  kNotFound,
  kPathNotFound,
  kNoFreeHandle,
  kAccessDenied,
  kShortRead,
  kShortWrite,
  kIoError,
  kWriteProtected,
  kDriveNotReady,
};

inline constexpr FaultClass kAllFaultClasses[] = {
    FaultClass::kNotFound,     FaultClass::kPathNotFound,   FaultClass::kNoFreeHandle,
    FaultClass::kAccessDenied, FaultClass::kShortRead,      FaultClass::kShortWrite,
    FaultClass::kIoError,      FaultClass::kWriteProtected, FaultClass::kDriveNotReady,
};

const char* NameOf(FaultClass fault);

// Whether an operation can meet the class of error at all (a delete reads nothing, so it
// cannot be read short).
bool CanMeet(FileOperation operation, FaultClass fault);

// The DOS error number the program should see for the fault on the operation.
host::DosError ErrorFor(FileOperation operation, FaultClass fault);

// One call through the seam, with what it was given: enough for a test to model what the call
// does to the directory and its files.
struct SeamCall {
  FileOperation operation;
  const host::Directory* directory = nullptr;
  std::string_view name = {};     // the file named, within the directory
  std::string_view newName = {};  // Link and Rename: the name given
  host::RenameMode mode = host::RenameMode::kNoReplace;
  const host::File* file = nullptr;       // the file written, cut, synced or created
  const host::File* from = nullptr;       // CloneInto and AppendClone: the file shared
  std::uint64_t offset = 0;               // WriteAt and AppendClone; Truncate: the size
  std::uint64_t length = 0;               // AppendClone
  std::span<const std::byte> bytes = {};  // Write and WriteAt
};

// Told of each call that changes the disk, just before the real call and just after it.
class SeamObserver {
 public:
  virtual ~SeamObserver() = default;
  virtual void Before(const SeamCall& call) = 0;
  // `succeeded` is false when the call failed, or a clone was not made.
  virtual void After(const SeamCall& call, bool succeeded) = 0;
};

// Passed through uncounted: NameIn (a name is always found, stored or to be made), StopNoticing
// (only a hint, nothing is left to fail), WouldReplaceLockFile, StillNamed, Inspect and NamesIn
// (only looks).
class FaultyFiles final : public host::ForwardingFiles,
                          public host::Clones,
                          public host::Holes,
                          public host::OpenFileNames,
                          public host::Notes {
 public:
  explicit FaultyFiles(host::FileSystem& real) : ForwardingFiles(real), real_(real) {}

  // The real host's tables; clones and renames of open files through this seam, counted, also
  // where it plays a host that renames open files; holes through it, uncounted, unless it plays
  // a file system that tells of none; notes through it, the note left counted (a note read only
  // looks). The other programs are passed through uncounted: zapmark never asks about them.
  host::Capabilities Can() override {
    host::Capabilities real = real_.Can();
    return {.clones = real.clones != nullptr ? this : nullptr,
            .holes = real.holes != nullptr && !holesUnknown ? this : nullptr,
            .openFileNames = playsOpenRenames || real.openFileNames != nullptr ? this : nullptr,
            .notes = real.notes != nullptr ? this : nullptr,
            .otherPrograms = real.otherPrograms};
  }

  // Fails call number `call` (counted from 1 over every operation) with the class.
  void FailCall(int call, FaultClass fault) { fault_ = Planned{call, fault}; }
  bool linksUnsupported = false;
  bool exchangeUnsupported = false;
  // Plays a file system that shares extents: a clone copies the bytes, so that the run takes
  // its clone path on any file system.
  bool clonesSupported = false;
  // Plays a file system that tells of no holes: every byte is data.
  bool holesUnknown = false;
  // Called before each operation, for a test that needs something to happen mid-run.
  std::function<void(FileOperation)> onCall;
  // Told of every call that changes the disk and that no planned fault stopped.
  SeamObserver* observer = nullptr;

  const std::vector<FileOperation>& calls() const { return calls_; }
  bool faultHit() const { return faultHit_; }
  // What the system does for a process that ends: every file it left open is closed, and
  // every lock it held let go.
  void CloseAllOpen();

  host::DosError OpenDirectory(std::string_view name, host::Directory& directory) override;
  // Passed through uncounted: nothing is left to fail.
  void CloseDirectory(host::Directory& directory) override;
  host::DosError ActAsOwner(host::Directory& directory, std::string_view file) override;
  // Counted when the file is opened for update; passed through uncounted for reading (zapmark
  // never opens a file only to read it).
  host::DosError Open(const host::Directory& directory, std::string_view name,
                      std::size_t recordSize, host::Access access, host::File& file) override;
  host::DosError CreateLike(const host::Directory& directory, std::string_view name,
                            const host::File& like, host::File& file) override;
  host::DosError SizeOf(host::File& file, std::uint64_t& size) override;
  // Passed through uncounted: only a hint, nothing is left to fail.
  void FindData(const host::File& file, std::uint64_t offset, std::uint64_t& dataStart,
                std::uint64_t& dataEnd) override;
  host::DosError ReadAt(host::File& file, std::uint64_t offset, std::span<std::byte> buffer,
                        std::size_t& got) override;
  host::DosError CloneInto(const host::File& from, host::File& to, bool& cloned) override;
  // The run's own copy, which no name leads to and which changes no file of the board: passed
  // through uncounted, or played by a copy where the seam plays clones.
  host::DosError CloneUnnamed(const host::Directory& in, const host::File& from, host::File& copy,
                              bool& made) override;
  void DropUnnamed(host::File& copy) override;
  host::DosError AppendClone(const host::File& from, std::uint64_t offset, std::uint64_t length,
                             host::File& to, bool& cloned) override;
  host::DosError WriteAt(host::File& file, std::uint64_t offset,
                         std::span<const std::byte> bytes) override;
  host::DosError Truncate(host::File& file, std::uint64_t size) override;
  // Counted to stable storage; a write-back started passes through uncounted (only a hint,
  // nothing is left to fail).
  host::DosError Sync(host::File& file, host::SyncMode mode) override;
  host::DosError Close(host::File& file) override;
  host::DosError LockConference(const host::Directory& directory, std::string_view name,
                                const host::File& pointer, host::Lock& lock, bool& taken) override;
  host::DosError BeginWatch(const host::File& file, host::Lock& lock) override;
  host::DosError TryLock(const host::File& file, host::LockMode mode, host::Lock& lock,
                         bool& taken) override;
  // Passed through uncounted: nothing is left to fail.
  void Unlock(host::Lock& lock) override;
  // Counted as kWatch for the version, kWatchWriters for the writers.
  host::DosError WatchAnew(host::Lock& lock, host::Renewal what, bool& writerOpen) override;
  host::DosError WrittenSince(const host::Lock& lock, host::WatchLook look, bool& written) override;
  host::DosError LeadsTo(const host::Directory& directory, std::string_view name,
                         const host::Lock& lock, bool& leads) override;
  host::DosError Delete(const host::Directory& directory, std::string_view name) override;
  host::DosError Link(const host::Directory& directory, std::string_view name,
                      std::string_view newName) override;
  // Counted as kSetAside for a file set aside, as kRename otherwise.
  host::DosError Rename(const host::Directory& directory, std::string_view name,
                        std::string_view newName, host::RenameMode mode) override;
  host::DosError SyncDirectory(const host::Directory& directory) override;
  // Only a host that renames open files (Windows) has them; a rename by handle counts as a
  // rename, and is told to the observer with the open file.
  // Plays a host that renames open files by their handles (as Windows does) over one that
  // renames only by name: the open file is renamed by the name it bears, and the replace of an
  // open file is a link and a replacing rename.
  bool playsOpenRenames = false;
  host::DosError RenameOpen(const host::Directory& directory, host::File& file,
                            std::string_view newName) override;
  // The right to rename an open file counts as a hold; the replace of an open file as a
  // rename, refused with 1 where `replaceUnsupported` plays a system that cannot.
  host::DosError ClaimForRename(host::File& file) override;
  host::DosError ReplaceOpen(const host::Directory& directory, host::File& file,
                             std::string_view newName, std::string_view keepName) override;
  bool replaceUnsupported = false;

  host::DosError LeaveNote(const host::Lock& conferenceLock, std::string_view note) override;
  std::string NoteIn(const host::Directory& directory, std::string_view name) override {
    return real_.Can().notes->NoteIn(directory, name);
  }

 private:
  struct Planned {
    int call;
    FaultClass fault;
  };
  // Counts the call; the fault to inject when this is the chosen one.
  std::optional<FaultClass> Next(FileOperation operation);
  void ForgetClaimLetGo(int claim, const host::File& file);
  host::DosError RenameByName(const host::Directory& directory, host::File& file,
                              std::string_view newName, host::RenameMode mode);
  // Makes the real call, telling the observer before and after it.
  template <typename Call>
  host::DosError Observed(const SeamCall& seamCall, Call&& call, const bool* made = nullptr);

  host::FileSystem& real_;
  std::optional<Planned> fault_;
  std::vector<FileOperation> calls_;
  bool faultHit_ = false;
  std::set<int> open_;
};

}  // namespace testing_support
