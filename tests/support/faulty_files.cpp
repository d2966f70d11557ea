/*
 * Stands between a run and the host's file system, real_, so that a test can make one chosen call
 * fail and watch what reaches the disk. A counted call goes first to Next, which logs it and says
 * whether it is the one to fail; ErrorFor then gives the error to return, mostly without touching
 * the disk. Otherwise real_ does the work, and calls that change or sync files run inside
 * Observed, which tells the observer before and after. The set open_ follows the descriptors
 * handed out, so that CloseAllOpen can close what a run left behind.
 */
#include "support/faulty_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace testing_support {

// Some names cover more than one method: "lock" stands for both LockConference and TryLock, "hold"
// for both BeginWatch and ClaimForRename. The switch has no default, so a compiler that checks
// switches over enums can point out a case left out; "?" is reached only by a value without a
// case.
const char* NameOf(FileOperation operation) {
  switch (operation) {
    case FileOperation::kOpenDirectory:
      return "open-directory";
    case FileOperation::kActAsOwner:
      return "act-as-owner";
    case FileOperation::kOpen:
      return "open";
    case FileOperation::kCreateLike:
      return "create";
    case FileOperation::kSizeOf:
      return "size";
    case FileOperation::kReadAt:
      return "read-at";
    case FileOperation::kClone:
      return "clone";
    case FileOperation::kAppendClone:
      return "append-clone";
    case FileOperation::kWriteAt:
      return "write-at";
    case FileOperation::kTruncate:
      return "truncate";
    case FileOperation::kSync:
      return "sync";
    case FileOperation::kClose:
      return "close";
    case FileOperation::kTryLock:
      return "lock";
    case FileOperation::kHold:
      return "hold";
    case FileOperation::kWatchWriters:
      return "watch-writers";
    case FileOperation::kLeadsTo:
      return "leads-to";
    case FileOperation::kWatch:
      return "watch";
    case FileOperation::kWrittenSince:
      return "written-since";
    case FileOperation::kDelete:
      return "delete";
    case FileOperation::kSetAside:
      return "set-aside";
    case FileOperation::kLink:
      return "link";
    case FileOperation::kRename:
      return "rename";
    case FileOperation::kSyncDirectory:
      return "sync-directory";
    case FileOperation::kLeaveNote:
      return "leave-note";
  }
  return "?";
}

// Words for a fault, chosen as in the NameOf for operations: a string literal that the caller need
// not free, or "?" for a value without a case.
const char* NameOf(FaultClass fault) {
  switch (fault) {
    case FaultClass::kNotFound:
      return "not found";
    case FaultClass::kPathNotFound:
      return "path not found";
    case FaultClass::kNoFreeHandle:
      return "no free handle";
    case FaultClass::kAccessDenied:
      return "access denied";
    case FaultClass::kShortRead:
      return "short read";
    case FaultClass::kShortWrite:
      return "short write";
    case FaultClass::kIoError:
      return "I/O error";
    case FaultClass::kWriteProtected:
      return "write-protected";
    case FaultClass::kDriveNotReady:
      return "drive not ready";
  }
  return "?";
}

// Tells which pairs of operation and fault make sense, so that impossible ones can be left out:
// kShortRead goes with kReadAt and gives false with kWriteAt. FaultyFiles does not ask this
// itself; Next returns whatever fault was set.
bool CanMeet(FileOperation operation, FaultClass fault) {
  // The operations that look up or change a name in a directory, which can therefore find the name
  // or its path missing or closed to them. Those that work on a file already open are left out.
  bool byName = operation == FileOperation::kOpenDirectory || operation == FileOperation::kOpen ||
                operation == FileOperation::kCreateLike || operation == FileOperation::kDelete ||
                operation == FileOperation::kSetAside || operation == FileOperation::kLink ||
                operation == FileOperation::kRename || operation == FileOperation::kSyncDirectory;
  switch (fault) {
    case FaultClass::kNotFound:
    case FaultClass::kPathNotFound:
      return byName;
    case FaultClass::kNoFreeHandle:
      // Operations that may need a new descriptor. Locks and holds belong here because the host
      // gives them a handle of their own, which goes into open_.
      return operation == FileOperation::kOpenDirectory || operation == FileOperation::kOpen ||
             operation == FileOperation::kCreateLike ||
             operation == FileOperation::kSyncDirectory || operation == FileOperation::kTryLock ||
             operation == FileOperation::kHold;
    case FaultClass::kAccessDenied:
      // A name that leads nowhere is an answer, not a failure; a directory on the way that
      // may not be searched is one.
      return byName || operation == FileOperation::kLeadsTo;
    case FaultClass::kShortRead:
      return operation == FileOperation::kReadAt;
    case FaultClass::kShortWrite:
      // Clones are here beside plain writes because a clone played by copying also ends in
      // kShortWrite when the copy fails.
      return operation == FileOperation::kWriteAt || operation == FileOperation::kClone ||
             operation == FileOperation::kAppendClone || operation == FileOperation::kLeaveNote;
    case FaultClass::kIoError:
    case FaultClass::kWriteProtected:
    case FaultClass::kDriveNotReady:
      return true;
  }
  return false;
}

// Only kIoError looks at the operation; the other faults have one error whatever the call. ReadAt
// and WriteAt play a short transfer themselves, so the short errors given here serve calls such as
// CloneInto and LeaveNote.
host::DosError ErrorFor(FileOperation operation, FaultClass fault) {
  switch (fault) {
    case FaultClass::kNotFound:
      return host::kFileNotFound;
    case FaultClass::kPathNotFound:
      return host::kPathNotFound;
    case FaultClass::kNoFreeHandle:
      return host::kNoFreeHandle;
    case FaultClass::kAccessDenied:
      return host::kAccessDenied;
    case FaultClass::kShortRead:
      return host::kShortRead;
    case FaultClass::kShortWrite:
      return host::kShortWrite;
    case FaultClass::kIoError:
      // An I/O error is told by the direction of the data: kReadAt gives kReadFault, kSync gives
      // kWriteFault, and an operation on names such as kRename falls through to kGeneralFailure.
      if (operation == FileOperation::kReadAt || operation == FileOperation::kSizeOf) {
        return host::kReadFault;
      }
      if (operation == FileOperation::kSync || operation == FileOperation::kClose ||
          operation == FileOperation::kClone || operation == FileOperation::kAppendClone ||
          operation == FileOperation::kWriteAt || operation == FileOperation::kTruncate) {
        return host::kWriteFault;
      }
      return host::kGeneralFailure;
    case FaultClass::kWriteProtected:
      return host::kWriteProtected;
    case FaultClass::kDriveNotReady:
      return host::kDriveNotReady;
  }
  return host::kGeneralFailure;
}

// Counts a call and returns the fault it must meet, or nothing when it should go on to the host. A
// method calls this once, before its work, so the position in calls_ is the number a fault is set
// for; a further call to Next in some method would shift the numbers of the calls after it.
std::optional<FaultClass> FaultyFiles::Next(FileOperation operation) {
  // Runs before the call is logged and before the fault is looked at, so what the callback does
  // takes effect ahead of the operation itself.
  if (onCall) {
    onCall(operation);
  }
  calls_.push_back(operation);
  // Calls are numbered from 1, since the size is taken after the push. With a fault set for call
  // 3, the first two calls see sizes 1 and 2 and go on, the third fails, and the fourth goes on
  // again.
  if (fault_ && fault_->call == static_cast<int>(calls_.size())) {
    faultHit_ = true;
    return fault_->fault;
  }
  return std::nullopt;
}

// Runs the call between the observer's Before and After. A failed call still gets its After, with
// false. The flag made is a pointer because the call sets it while it runs: a clone may return
// kDone with nothing cloned, and the observer must not take that for a change on the disk.
template <typename Call>
host::DosError FaultyFiles::Observed(const SeamCall& seamCall, Call&& call, const bool* made) {
  if (observer != nullptr) {
    observer->Before(seamCall);
  }
  host::DosError error = call();
  if (observer != nullptr) {
    observer->After(seamCall, error == host::kDone && (made == nullptr || *made));
  }
  return error;
}

// Closes by number what the run still had open, as the end of a process would. The File, Directory
// and Lock objects are not told and still hold the old numbers, so they must not be used or closed
// afterwards. A descriptor closed elsewhere has to leave open_ first, or this could close an
// unrelated file that was given the same number.
void FaultyFiles::CloseAllOpen() {
  for (int handle : open_) {
    ::close(handle);
  }
  open_.clear();
}

host::DosError FaultyFiles::OpenDirectory(std::string_view name, host::Directory& directory) {
  if (auto fault = Next(FileOperation::kOpenDirectory)) {
    return ErrorFor(FileOperation::kOpenDirectory, *fault);
  }
  host::DosError error = real_.OpenDirectory(name, directory);
  // A directory opened without a descriptor has a negative handle, and there is nothing to close
  // for it later.
  if (error == host::kDone && directory.handle >= 0) {
    open_.insert(static_cast<int>(directory.handle));
  }
  return error;
}

host::DosError FaultyFiles::ActAsOwner(host::Directory& directory, std::string_view file) {
  if (auto fault = Next(FileOperation::kActAsOwner)) {
    return ErrorFor(FileOperation::kActAsOwner, *fault);
  }
  return real_.ActAsOwner(directory, file);
}

// Not counted, as it returns no error that a fault could replace. The handle is forgotten while
// the directory still holds its number; erasing one that was never put in does nothing.
void FaultyFiles::CloseDirectory(host::Directory& directory) {
  open_.erase(static_cast<int>(directory.handle));
  real_.CloseDirectory(directory);
}

host::DosError FaultyFiles::Open(const host::Directory& directory, std::string_view name,
                                 std::size_t recordSize, host::Access access, host::File& file) {
  // Only opens for update are counted and followed. Other opens go straight to the host, so they
  // neither shift the call numbers nor leave a handle in open_.
  if (access != host::Access::kForUpdate) {
    return real_.Open(directory, name, recordSize, access, file);
  }
  if (auto fault = Next(FileOperation::kOpen)) {
    return ErrorFor(FileOperation::kOpen, *fault);
  }
  host::DosError error = real_.Open(directory, name, recordSize, access, file);
  if (error == host::kDone) {
    open_.insert(file.handle);
  }
  return error;
}

host::DosError FaultyFiles::CreateLike(const host::Directory& directory, std::string_view name,
                                       const host::File& like, host::File& file) {
  if (auto fault = Next(FileOperation::kCreateLike)) {
    return ErrorFor(FileOperation::kCreateLike, *fault);
  }
  // The observer gets a pointer to the caller's file, which the host fills in during the call:
  // Before sees it as it was passed in, After sees the created file.
  host::DosError error = Observed({.operation = FileOperation::kCreateLike,
                                   .directory = &directory,
                                   .name = name,
                                   .file = &file},
                                  [&] { return real_.CreateLike(directory, name, like, file); });
  if (error == host::kDone) {
    open_.insert(file.handle);
  }
  return error;
}

// Passed on uncounted. It needs a host that offers holes, since the pointer from Can() is used as
// it is.
void FaultyFiles::FindData(const host::File& file, std::uint64_t offset, std::uint64_t& dataStart,
                           std::uint64_t& dataEnd) {
  real_.Can().holes->FindData(file, offset, dataStart, dataEnd);
}

host::DosError FaultyFiles::SizeOf(host::File& file, std::uint64_t& size) {
  if (auto fault = Next(FileOperation::kSizeOf)) {
    return ErrorFor(FileOperation::kSizeOf, *fault);
  }
  return real_.SizeOf(file, size);
}

// A short read is played after a real one: if the host read 512 bytes, the caller is told 511 and
// still gets the host's own error value, kDone, so it has to notice the count. Other faults return
// before anything is read.
host::DosError FaultyFiles::ReadAt(host::File& file, std::uint64_t offset,
                                   std::span<std::byte> buffer, std::size_t& got) {
  auto fault = Next(FileOperation::kReadAt);
  if (fault && *fault != FaultClass::kShortRead) {
    return ErrorFor(FileOperation::kReadAt, *fault);
  }
  host::DosError error = real_.ReadAt(file, offset, buffer, got);
  // At the end of the file got is 0 and stays 0, since taking one away would wrap round to a huge
  // count. The fault counts as hit all the same.
  if (fault && got > 0) {
    --got;  // the last byte never arrived
  }
  return error;
}

#ifndef _WIN32
namespace {

// What a clone gives, played by copying: `length` bytes of `from` from `offset` on, or up to its
// end, written at the same offset of `to`, leaving both positions where they were.
bool CopyAsClone(const host::File& from, std::uint64_t offset, std::uint64_t length,
                 const host::File& to) {
  // Only the data is copied: a clone shares the holes as holes.
  struct stat status {};
  // The searches for data and holes below move the position of the source, so it is kept here and
  // put back after the copying. pread and pwrite move neither position, so the target needs no
  // such care.
  off_t position = ::lseek(from.handle, 0, SEEK_CUR);
  if (::fstat(from.handle, &status) != 0 || position < 0) {
    return false;
  }
  auto size = static_cast<std::uint64_t>(status.st_size);
  // Compares the length with what is left of the file instead of adding first, because offset +
  // length would overflow for UINT64_MAX, which callers pass for "up to the end". With size 10000
  // and offset 4096, 5904 bytes are left: length 100 gives end 4196, UINT64_MAX gives 10000. An
  // offset past the end leaves 0, so end falls at or before the offset and nothing is copied.
  std::uint64_t end = length > size - std::min(offset, size) ? size : offset + length;
  std::vector<char> bytes(1 << 16);
  for (std::uint64_t at = offset; at < end;) {
    // Jumps over a hole to the next data. The search fails when only a hole is left up to the end
    // of the file; that ends the copying and is no error, as the size is set right further down.
    off_t data = ::lseek(from.handle, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 || static_cast<std::uint64_t>(data) >= end) {
      break;
    }
    off_t hole = ::lseek(from.handle, data, SEEK_HOLE);
    std::uint64_t stop = hole < 0 ? end : std::min(static_cast<std::uint64_t>(hole), end);
    // Moves the outer loop's own position, so the next search starts where this stretch of data
    // ended. With data at 0 to 4096 and at 65536 to 70000, the first pass copies up to 4096, and
    // the second jumps to 65536 and copies up to 70000.
    for (at = static_cast<std::uint64_t>(data); at < stop;) {
      ssize_t got =
          ::pread(from.handle, bytes.data(), std::min<std::uint64_t>(bytes.size(), stop - at),
                  static_cast<off_t>(at));
      // Zero bytes before the stop mean that the source became shorter meanwhile; taken as a
      // failure, since going on would loop for ever.
      if (got <= 0) {
        return false;
      }
      if (::pwrite(to.handle, bytes.data(), static_cast<std::size_t>(got),
                   static_cast<off_t>(at)) != got) {
        return false;
      }
      at += static_cast<std::uint64_t>(got);
    }
  }
  static_cast<void>(::lseek(from.handle, position, SEEK_SET));
  struct stat toStatus {};
  if (::fstat(to.handle, &toStatus) != 0) {
    return false;
  }
  // A hole at the end is never written, so the target may still be too short: if the source has
  // 10000 bytes with data only up to 4096, the target is stretched here from 4096 to 10000. A
  // target already longer is not cut, and an empty range does not stretch it.
  if (end > offset && static_cast<std::uint64_t>(toStatus.st_size) < end) {
    return ::ftruncate(to.handle, static_cast<off_t>(end)) == 0;
  }
  return true;
}

}  // namespace
#endif

// Returning kDone does not mean that there is a clone: the caller must also look at cloned. It is
// cleared first, so that it is false after a played fault too.
host::DosError FaultyFiles::CloneInto(const host::File& from, host::File& to, bool& cloned) {
  cloned = false;
  if (auto fault = Next(FileOperation::kClone)) {
    return ErrorFor(FileOperation::kClone, *fault);
  }
  return Observed(
      {.operation = FileOperation::kClone, .file = &to, .from = &from},
      [&] {
#ifdef _WIN32
        return real_.Can().clones->CloneInto(from, to, cloned);
#else
        // clonesSupported lets a test have clones on a file system that may not offer them, played
        // by copying; without it the host's own answer counts.
        if (!clonesSupported) {
          return real_.Can().clones->CloneInto(from, to, cloned);
        }
        if (!CopyAsClone(from, 0, UINT64_MAX, to)) {
          return host::kShortWrite;
        }
        cloned = true;
        return host::kDone;
#endif
      },
      &cloned);
}

// Makes a copy that has no name in the directory. It is neither counted nor observed, and its
// handle does not go into open_: the caller gives it back through DropUnnamed. When the played
// copy cannot be made the answer is kDone with made false, so the caller sees "no copy" and not an
// error.
host::DosError FaultyFiles::CloneUnnamed(const host::Directory& in, const host::File& from,
                                         host::File& copy, bool& made) {
  made = false;
#ifndef _WIN32
  if (clonesSupported) {
    // O_TMPFILE creates a file without a name in that directory, which goes away when its last
    // descriptor is closed. File systems without support for it refuse the open.
    int handle = ::open(in.path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (handle < 0) {
      return host::kDone;
    }
    host::File played;
    played.handle = handle;
    played.recordSize = from.recordSize;
    // The caller's copy is set only after this has succeeded, so on failure the descriptor has no
    // other owner and must be closed here.
    if (!CopyAsClone(from, 0, UINT64_MAX, played)) {
      ::close(handle);
      return host::kDone;
    }
    copy = played;
    made = true;
    return host::kDone;
  }
#endif
  return real_.Can().clones->CloneUnnamed(in, from, copy, made);
}

// Also takes the copies played by CloneUnnamed, which is why those are filled in as a host::File
// with handle and record size.
void FaultyFiles::DropUnnamed(host::File& copy) {
  real_.Can().clones->DropUnnamed(copy);
}

// When played, the bytes land in the target at the same offset they have in the source. It is
// therefore an append only if the target ends at that offset, which the caller has to see to.
host::DosError FaultyFiles::AppendClone(const host::File& from, std::uint64_t offset,
                                        std::uint64_t length, host::File& to, bool& cloned) {
  cloned = false;
  if (auto fault = Next(FileOperation::kAppendClone)) {
    return ErrorFor(FileOperation::kAppendClone, *fault);
  }
  return Observed(
      {.operation = FileOperation::kAppendClone,
       .file = &to,
       .from = &from,
       .offset = offset,
       .length = length},
      [&] {
#ifdef _WIN32
        return real_.Can().clones->AppendClone(from, offset, length, to, cloned);
#else
        if (!clonesSupported) {
          return real_.Can().clones->AppendClone(from, offset, length, to, cloned);
        }
        if (!CopyAsClone(from, offset, length, to)) {
          return host::kShortWrite;
        }
        cloned = true;
        return host::kDone;
#endif
      },
      &cloned);
}

// A short write leaves its mark on the disk: the first half of the records is really written
// before kShortWrite is returned, so that a test can see how the run deals with a half-written
// file. Other faults write nothing.
host::DosError FaultyFiles::WriteAt(host::File& file, std::uint64_t offset,
                                    std::span<const std::byte> bytes) {
  auto fault = Next(FileOperation::kWriteAt);
  if (fault && *fault == FaultClass::kShortWrite) {
    // Rounds down to whole records: 10 records of 128 bytes are 1280 bytes, of which 5 records or
    // 640 bytes are written; of 3 records 1 is written, of a single one none. The record size must
    // not be 0.
    std::size_t records = bytes.size() / file.recordSize / 2;
    static_cast<void>(real_.WriteAt(file, offset, bytes.first(records * file.recordSize)));
    return host::kShortWrite;
  }
  if (fault) {
    return ErrorFor(FileOperation::kWriteAt, *fault);
  }
  return Observed(
      {.operation = FileOperation::kWriteAt, .file = &file, .offset = offset, .bytes = bytes},
      [&] { return real_.WriteAt(file, offset, bytes); });
}

host::DosError FaultyFiles::Truncate(host::File& file, std::uint64_t size) {
  if (auto fault = Next(FileOperation::kTruncate)) {
    return ErrorFor(FileOperation::kTruncate, *fault);
  }
  // The observer finds the new size in the offset field.
  return Observed({.operation = FileOperation::kTruncate, .file = &file, .offset = size},
                  [&] { return real_.Truncate(file, size); });
}

host::DosError FaultyFiles::Sync(host::File& file, host::SyncMode mode) {
  // A sync that is only started goes by uncounted and unobserved, so the observer hears of no
  // kSync for it and cannot take the data to be on the disk yet.
  if (mode == host::SyncMode::kStart) {
    return real_.Sync(file, mode);
  }
  if (auto fault = Next(FileOperation::kSync)) {
    return ErrorFor(FileOperation::kSync, *fault);
  }
  return Observed({.operation = FileOperation::kSync, .file = &file},
                  [&] { return real_.Sync(file, mode); });
}

// A played failure leaves the file open and its handle in open_, so CloseAllOpen can still close
// it.
host::DosError FaultyFiles::Close(host::File& file) {
  if (auto fault = Next(FileOperation::kClose)) {
    return ErrorFor(FileOperation::kClose, *fault);
  }
  // Both numbers are read before the host closes the file, since the call may change them in the
  // object. The handle is then forgotten even if Close gives an error: on Linux, close() frees the
  // number all the same, and a second close could hit another file.
  int handle = file.handle;
  int claim = file.renameHandle;
  host::DosError error = real_.Close(file);
  open_.erase(handle);
  ForgetClaimLetGo(claim, file);
  return error;
}

// Plays the rename of an open file through its name, for RenameOpen and ReplaceOpen, which have
// already counted and announced it. It relies on storedName being the file's present name, so it
// brings that up to date after a success; otherwise the next rename would start from a name that
// is gone.
host::DosError FaultyFiles::RenameByName(const host::Directory& directory, host::File& file,
                                         std::string_view newName, host::RenameMode mode) {
  // Keeps what follows the last slash: "/tmp/a/x.new" gives "x.new". Without a slash the search
  // gives npos, and adding 1 wraps to 0, so the whole name is taken.
  std::string from = file.storedName.substr(file.storedName.find_last_of('/') + 1);
  host::DosError error = real_.Rename(directory, from, newName, mode);
  if (error == host::kDone) {
    file.storedName = directory.path + "/" + std::string(newName);
  }
  return error;
}

// A claim the host let go of is closed already: it is no longer the test's to close.
void FaultyFiles::ForgetClaimLetGo(int claim, const host::File& file) {
  // With claim 7 before the call and -1 after it, 7 is forgotten; if the file still has 7, it
  // stays in open_. A negative claim means that there was none.
  if (claim >= 0 && file.renameHandle != claim) {
    open_.erase(claim);
  }
}

// Counted as kTryLock, together with TryLock, so a fault set by number may land on either.
host::DosError FaultyFiles::LockConference(const host::Directory& directory, std::string_view name,
                                           const host::File& pointer, host::Lock& lock,
                                           bool& taken) {
  if (auto fault = Next(FileOperation::kTryLock)) {
    return ErrorFor(FileOperation::kTryLock, *fault);
  }
  host::DosError error = real_.LockConference(directory, name, pointer, lock, taken);
  // kDone with taken false is the answer that the lock was not got; then there is no handle to
  // follow.
  if (error == host::kDone && taken) {
    open_.insert(lock.handle);
  }
  return error;
}

// Counted as kHold. The watch has a descriptor of its own, followed in open_ until Unlock takes it
// out.
host::DosError FaultyFiles::BeginWatch(const host::File& file, host::Lock& lock) {
  if (auto fault = Next(FileOperation::kHold)) {
    return ErrorFor(FileOperation::kHold, *fault);
  }
  host::DosError error = real_.BeginWatch(file, lock);
  if (error == host::kDone) {
    open_.insert(lock.handle);
  }
  return error;
}

host::DosError FaultyFiles::TryLock(const host::File& file, host::LockMode mode, host::Lock& lock,
                                    bool& taken) {
  if (auto fault = Next(FileOperation::kTryLock)) {
    return ErrorFor(FileOperation::kTryLock, *fault);
  }
  host::DosError error = real_.TryLock(file, mode, lock, taken);
  if (error == host::kDone && taken) {
    open_.insert(lock.handle);
  }
  return error;
}

// The handle is forgotten before the host lets go, while the lock still has its number. Not
// counted, as there is no error to return.
void FaultyFiles::Unlock(host::Lock& lock) {
  open_.erase(lock.handle);
  real_.Unlock(lock);
}

host::DosError FaultyFiles::WatchAnew(host::Lock& lock, host::Renewal what, bool& writerOpen) {
  writerOpen = false;
  // The two renewals are counted as different operations, so that a test can tell them apart in
  // the log and fail one of them.
  FileOperation operation =
      what == host::Renewal::kWriters ? FileOperation::kWatchWriters : FileOperation::kWatch;
  if (auto fault = Next(operation)) {
    return ErrorFor(operation, *fault);
  }
  return real_.WatchAnew(lock, what, writerOpen);
}

host::DosError FaultyFiles::WrittenSince(const host::Lock& lock, host::WatchLook look,
                                         bool& written) {
  // Starts from true, so that after a played fault a caller who looks only at the flag takes the
  // file as written to and does not rely on old contents.
  written = true;
  if (auto fault = Next(FileOperation::kWrittenSince)) {
    return ErrorFor(FileOperation::kWrittenSince, *fault);
  }
  return real_.WrittenSince(lock, look, written);
}

host::DosError FaultyFiles::LeadsTo(const host::Directory& directory, std::string_view name,
                                    const host::Lock& lock, bool& leads) {
  if (auto fault = Next(FileOperation::kLeadsTo)) {
    return ErrorFor(FileOperation::kLeadsTo, *fault);
  }
  return real_.LeadsTo(directory, name, lock, leads);
}

host::DosError FaultyFiles::Delete(const host::Directory& directory, std::string_view name) {
  if (auto fault = Next(FileOperation::kDelete)) {
    return ErrorFor(FileOperation::kDelete, *fault);
  }
  return Observed({.operation = FileOperation::kDelete, .directory = &directory, .name = name},
                  [&] { return real_.Delete(directory, name); });
}

host::DosError FaultyFiles::Link(const host::Directory& directory, std::string_view name,
                                 std::string_view newName) {
  if (auto fault = Next(FileOperation::kLink)) {
    return ErrorFor(FileOperation::kLink, *fault);
  }
  // Asked after Next, so the call is counted even where links are played as unsupported. The
  // observer is not told, since nothing is tried on the disk.
  if (linksUnsupported) {
    return host::kInvalidFunction;
  }
  return Observed({.operation = FileOperation::kLink,
                   .directory = &directory,
                   .name = name,
                   .newName = newName},
                  [&] { return real_.Link(directory, name, newName); });
}

host::DosError FaultyFiles::Rename(const host::Directory& directory, std::string_view name,
                                   std::string_view newName, host::RenameMode mode) {
  // Setting aside has its own place in the count, so that a test can fail it apart from other
  // renames, though the observer is told of a kRename. The host still gets the mode kSetAside.
  if (mode == host::RenameMode::kSetAside) {
    if (auto fault = Next(FileOperation::kSetAside)) {
      return ErrorFor(FileOperation::kSetAside, *fault);
    }
    // To the disk, a rename that never replaces.
    return Observed({.operation = FileOperation::kRename,
                     .directory = &directory,
                     .name = name,
                     .newName = newName,
                     .mode = host::RenameMode::kNoReplace},
                    [&] { return real_.Rename(directory, name, newName, mode); });
  }
  if (auto fault = Next(FileOperation::kRename)) {
    return ErrorFor(FileOperation::kRename, *fault);
  }
  // Only the exchange is refused; other modes still reach the host, so the run can fall back on
  // them.
  if (exchangeUnsupported && mode == host::RenameMode::kExchange) {
    return host::kInvalidFunction;
  }
  return Observed({.operation = FileOperation::kRename,
                   .directory = &directory,
                   .name = name,
                   .newName = newName,
                   .mode = mode},
                  [&] { return real_.Rename(directory, name, newName, mode); });
}

// The observer is given no old name, only the open file and the new name. Counted as kRename, like
// Rename and ReplaceOpen.
host::DosError FaultyFiles::RenameOpen(const host::Directory& directory, host::File& file,
                                       std::string_view newName) {
  if (auto fault = Next(FileOperation::kRename)) {
    return ErrorFor(FileOperation::kRename, *fault);
  }
  return Observed({.operation = FileOperation::kRename,
                   .directory = &directory,
                   .newName = newName,
                   .file = &file},
                  [&] {
                    if (playsOpenRenames) {
                      return RenameByName(directory, file, newName, host::RenameMode::kNoReplace);
                    }
                    // Read before the call, as the host may let go of the claim while renaming;
                    // comparing it afterwards shows whether open_ must forget it.
                    int claim = file.renameHandle;
                    host::DosError error =
                        real_.Can().openFileNames->RenameOpen(directory, file, newName);
                    ForgetClaimLetGo(claim, file);
                    return error;
                  });
}

host::DosError FaultyFiles::ClaimForRename(host::File& file) {
  if (auto fault = Next(FileOperation::kHold)) {
    return ErrorFor(FileOperation::kHold, *fault);
  }
  // Over a host that renames only by name, played as one that renames open files, the right
  // is there from the start.
  host::OpenFileNames* real = real_.Can().openFileNames;
  host::DosError error = real != nullptr ? real->ClaimForRename(file) : host::kDone;
  // Looks at the handle and not at the error, so a claim present after a failed call is followed
  // too. Where the claim is only played there may be no handle, and nothing is added.
  if (file.renameHandle >= 0) {
    open_.insert(file.renameHandle);
  }
  return error;
}

// Puts the open file in the place of newName and keeps the file that was there under keepName. In
// what the observer gets, name is therefore the name to keep the old file under, not the one the
// new file comes from.
host::DosError FaultyFiles::ReplaceOpen(const host::Directory& directory, host::File& file,
                                        std::string_view newName, std::string_view keepName) {
  if (auto fault = Next(FileOperation::kRename)) {
    return ErrorFor(FileOperation::kRename, *fault);
  }
  if (replaceUnsupported) {
    return host::kInvalidFunction;
  }
  return Observed({.operation = FileOperation::kRename,
                   .directory = &directory,
                   .name = keepName,
                   .newName = newName,
                   .mode = host::RenameMode::kReplace,
                   .file = &file},
                  [&] {
                    if (playsOpenRenames) {
                      // The old file gets its second name before the replacing rename, which would
                      // otherwise take its only one. With newName "a" and keepName "b", both lead
                      // to the old file after the link, and after the rename "a" leads to the new
                      // one. If the link fails nothing has changed; if the rename fails the link
                      // is taken back.
                      host::DosError error = real_.Link(directory, newName, keepName);
                      if (error == host::kDone) {
                        error = RenameByName(directory, file, newName, host::RenameMode::kReplace);
                        if (error != host::kDone) {
                          static_cast<void>(real_.Delete(directory, keepName));
                        }
                      }
                      return error;
                    }
                    int claim = file.renameHandle;
                    host::DosError error =
                        real_.Can().openFileNames->ReplaceOpen(directory, file, newName, keepName);
                    ForgetClaimLetGo(claim, file);
                    return error;
                  });
}

// Observed like a change, because on many file systems new names and renames are sure to outlast a
// crash only after their directory is synced.
host::DosError FaultyFiles::SyncDirectory(const host::Directory& directory) {
  if (auto fault = Next(FileOperation::kSyncDirectory)) {
    return ErrorFor(FileOperation::kSyncDirectory, *fault);
  }
  return Observed({.operation = FileOperation::kSyncDirectory, .directory = &directory},
                  [&] { return real_.SyncDirectory(directory); });
}

// Counted but not shown to the observer. It needs a host that offers notes, as Can().notes is used
// without a look.
host::DosError FaultyFiles::LeaveNote(const host::Lock& conferenceLock, std::string_view note) {
  if (auto fault = Next(FileOperation::kLeaveNote)) {
    return ErrorFor(FileOperation::kLeaveNote, *fault);
  }
  return real_.Can().notes->LeaveNote(conferenceLock, note);
}

}  // namespace testing_support
