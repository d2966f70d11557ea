// DOS file semantics over Windows calls: every operation of the file system seam.
#include "host/windows/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/dos_errors.h"
#include "host/dos_names.h"

namespace host {
namespace {

DosError LastError(Transfer transfer = Transfer::kNone) {
  return DosErrorFromWindows(::GetLastError(), transfer);
}

HANDLE HandleOf(const File& file) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(file.handle));
}

HANDLE HandleOf(int descriptor) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
}

// The one byte a lock covers, far past any record: Windows locks keep others from the bytes
// they cover.
OVERLAPPED LockedByte() {
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFE;
  at.OffsetHigh = 0x7FFFFFFF;
  return at;
}

// The attributes of a name, or nothing when nothing has the name.
std::optional<DWORD> AttributesOf(const std::string& name) {
  DWORD attributes = ::GetFileAttributesA(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return std::nullopt;
  }
  return attributes;
}

bool IsReadOnly(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool IsPlainFile(DWORD attributes) {
  return (attributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

std::size_t ComponentStart(std::string_view name) {
  std::size_t cut = name.find_last_of("\\/:");
  return cut == std::string_view::npos ? 0 : cut + 1;
}

// The name with its last component as stored, in its stored letter case.
std::string StoredName(const std::string& name) {
  WIN32_FIND_DATAA found{};
  HANDLE search = ::FindFirstFileA(name.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return name;
  }
  ::FindClose(search);
  return name.substr(0, ComponentStart(name)) + found.cFileName;
}

// A file's path: the directory's and the file's name there.
std::string PathIn(const Directory& directory, std::string_view name) {
  const std::string& path = directory.path;
  if (path == "." || path.empty()) {
    return std::string(name);
  }
  char last = path.back();
  return path + (last == '\\' || last == '/' || last == ':' ? "" : "\\") + std::string(name);
}

// Wraps a Windows handle in a C runtime descriptor, which closing closes too.
DosError Adopt(HANDLE handle, int flags, std::size_t recordSize, std::string storedName,
               File& file) {
  int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (descriptor < 0) {
    ::CloseHandle(handle);
    return kNoFreeHandle;
  }
  file = File{descriptor, recordSize, std::move(storedName)};
  return kDone;
}

// The path the system resolved an open handle to, as GetFinalPathNameByHandleW names it;
// empty where it cannot tell.
std::wstring FinalPathOf(HANDLE handle) {
  DWORD length = ::GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
  if (length == 0) {
    return {};
  }
  std::wstring path(length, L'\0');
  length = ::GetFinalPathNameByHandleW(handle, path.data(), length, FILE_NAME_NORMALIZED);
  path.resize(length);
  return path;
}

bool SameText(const std::wstring& one, const std::wstring& other) {
  return ::CompareStringOrdinal(one.c_str(), static_cast<int>(one.size()), other.c_str(),
                                static_cast<int>(other.size()), TRUE) == CSTR_EQUAL;
}

// Whether the file open by the handle is not the one its name in the directory stands for:
// the name is a link (under Wine, a Unix symbolic link, which nothing else tells) that the
// system followed to another path. Never followed, as on Linux.
bool ReachedThroughLink(const Directory& directory, std::string_view name, HANDLE handle) {
  std::wstring folder =
      directory.handle >= 0 ? FinalPathOf(HandleOf(directory.handle)) : std::wstring();
  std::wstring reached = FinalPathOf(handle);
  if (folder.empty() || reached.empty()) {
    return false;  // the system cannot say: the name is taken for what it says
  }
  std::string leaf(name.substr(ComponentStart(name)));
  int wide = ::MultiByteToWideChar(CP_ACP, 0, leaf.c_str(), -1, nullptr, 0);
  std::wstring expected(static_cast<std::size_t>(std::max(wide, 1)), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, leaf.c_str(), -1, expected.data(), wide);
  expected.resize(expected.size() - 1);
  if (folder.back() != L'\\') {
    folder += L'\\';
  }
  return !SameText(reached, folder + expected);
}

DosError OpenExistingFile(const Directory& directory, std::string_view name, DWORD access,
                          DWORD sharing, int flags, bool refuseReadOnly, std::size_t recordSize,
                          File& file) {
  std::string path = PathIn(directory, name);
  // A directory or device in the file's place is refused before it is opened; so is a
  // read-only file when it is to be written, whoever runs the program.
  if (std::optional<DWORD> attributes = AttributesOf(path);
      attributes && (!IsPlainFile(*attributes) || (refuseReadOnly && IsReadOnly(*attributes)))) {
    return kAccessDenied;
  }
  HANDLE handle = ::CreateFileA(path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // A program that has the file open for writing holds it: the file is in use.
    return ::GetLastError() == ERROR_SHARING_VIOLATION ? kSharingViolation : LastError();
  }
  if (::GetFileType(handle) != FILE_TYPE_DISK || ReachedThroughLink(directory, name, handle)) {
    ::CloseHandle(handle);
    return kAccessDenied;
  }
  return Adopt(handle, flags, recordSize, StoredName(path), file);
}

bool SameFile(HANDLE one, HANDLE other) {
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  return ::GetFileInformationByHandle(one, &a) != 0 &&
         ::GetFileInformationByHandle(other, &b) != 0 &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// A handle that reads nothing and shares everything, for a lock or a look at what a name
// leads to; it keeps no other program from anything.
HANDLE OpenToLookAt(const std::string& path) {
  return ::CreateFileA(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::optional<FileVersion> VersionOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileInformationByHandle(handle, &information) == 0) {
    return std::nullopt;
  }
  auto join = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
  std::int64_t written = static_cast<std::int64_t>(
      join(information.ftLastWriteTime.dwHighDateTime, information.ftLastWriteTime.dwLowDateTime));
  return FileVersion{
      .device = information.dwVolumeSerialNumber,
      .index = join(information.nFileIndexHigh, information.nFileIndexLow),
      .size = static_cast<std::int64_t>(join(information.nFileSizeHigh, information.nFileSizeLow)),
      .modified = written,
      .changed = written,
  };
}

// The descriptors of the locks this process holds. Windows cannot replace a file that is open,
// even by a handle that shares deleting, so a run's own lock on the pointer file goes just
// before the new pointer file replaces it; the run's lock on the work file goes with the name.
std::vector<int>& HeldLocks() {
  static std::vector<int> held;
  return held;
}

// Locks the handle's byte without waiting; `locked` is false where another process holds it,
// and then, as on a failure, the handle is closed.
DosError LockByte(HANDLE handle, DWORD mode, bool& locked) {
  locked = false;
  OVERLAPPED at = LockedByte();
  if (::LockFileEx(handle, LOCKFILE_FAIL_IMMEDIATELY | mode, 0, 1, 0, &at) != 0) {
    locked = true;
    return kDone;
  }
  DWORD error = ::GetLastError();
  ::CloseHandle(handle);
  return (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
             ? kDone
             : DosErrorFromWindows(error, Transfer::kNone);
}

// The handle becomes the lock's, held until Unlock.
DosError HoldThrough(HANDLE handle, int access, const std::string& path, Lock& lock) {
  File adopted;
  if (DosError error = Adopt(handle, access, 1, path, adopted); error != kDone) {
    return error;
  }
  lock = Lock{};
  lock.handle = adopted.handle;
  HeldLocks().push_back(lock.handle);
  return kDone;
}

void LetGoOfLocksOn(const std::string& path) {
  HANDLE target = OpenToLookAt(path);
  if (target == INVALID_HANDLE_VALUE) {
    return;
  }
  std::vector<int>& held = HeldLocks();
  for (auto it = held.begin(); it != held.end();) {
    if (SameFile(target, HandleOf(*it))) {
      ::_close(*it);
      it = held.erase(it);
    } else {
      ++it;
    }
  }
  ::CloseHandle(target);
}

// Whether another process holds a lock on the open file, taken as TryLock takes one.
bool LockedByAnother(HANDLE handle) {
  OVERLAPPED at = LockedByte();
  if (::LockFileEx(handle, LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) ==
      0) {
    return true;
  }
  ::UnlockFileEx(handle, 0, 1, 0, &at);
  return false;
}

bool MoveTo(LONGLONG position, HANDLE handle) {
  LARGE_INTEGER to{};
  to.QuadPart = position;
  return ::SetFilePointerEx(handle, to, nullptr, FILE_BEGIN) != 0;
}

// A rename by handle as Windows asks for it (FILE_RENAME_INFO of the classes FileRenameInfo
// and FileRenameInfoEx), spelt out here since not every toolchain's headers declare the Ex
// form: whether to replace (the flags, for the Ex form), a root directory (none: the name is a
// full path), the name's length in bytes and the name.
struct RenameByHandle {
  DWORD replaceIfExists;  // a BOOLEAN in a union with the flags of the Ex form: 4 bytes
  HANDLE rootDirectory;
  DWORD nameBytes;
  WCHAR name[1];
};
constexpr int kFileRenameInfo = 3;
// The Ex form (Windows 10 1709 and later) and its flags: replace the file that bears the name,
// and with POSIX semantics, so that a file held open is replaced too (its handles keep it, by
// no name); the file system must support it (NTFS does, FAT does not).
constexpr int kFileRenameInfoEx = 22;
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// Whether a rename's failure says that the system or the file system has no such rename: Wine
// and older Windows answer 87 for the Ex form.
bool RenameIsUnsupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Renames the open file by its handle, which has delete access: with `infoClass` and `flags`
// 0, never replacing (a taken name fails and changes nothing). Returns the Windows error.
DWORD RenameOpenFile(HANDLE handle, const std::string& to, int infoClass = kFileRenameInfo,
                     DWORD flags = 0) {
  int wide = ::MultiByteToWideChar(CP_ACP, 0, to.c_str(), -1, nullptr, 0);
  if (wide <= 0) {
    return ::GetLastError();
  }
  std::wstring relative(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, to.c_str(), -1, relative.data(), wide);
  DWORD fullLength = ::GetFullPathNameW(relative.c_str(), 0, nullptr, nullptr);
  if (fullLength == 0) {
    return ::GetLastError();
  }
  std::wstring full(fullLength, L'\0');
  fullLength = ::GetFullPathNameW(relative.c_str(), fullLength, full.data(), nullptr);
  full.resize(fullLength);
  RenameByHandle head{};
  head.replaceIfExists = flags;
  head.nameBytes = static_cast<DWORD>(full.size() * sizeof(WCHAR));
  std::size_t at = offsetof(RenameByHandle, name);
  std::vector<std::byte> request(sizeof(RenameByHandle) + full.size() * sizeof(WCHAR));
  std::memcpy(request.data(), &head, at);
  std::memcpy(request.data() + at, full.c_str(), (full.size() + 1) * sizeof(WCHAR));
  if (::SetFileInformationByHandle(handle, static_cast<FILE_INFO_BY_HANDLE_CLASS>(infoClass),
                                   request.data(), static_cast<DWORD>(request.size())) == 0) {
    return ::GetLastError();
  }
  return ERROR_SUCCESS;
}

// A second handle on the file itself with delete access, sharing everything with the file's
// own, kept in the file until it is closed (Wine reopens a file by the name it had, so a
// renamed file could not be claimed again to give its name back): only while it is open are other
// programs' opens that share no deletion refused, and a program that has the file open without
// sharing deletion refuses it (32).
DosError Claim(File& file, HANDLE& claim) {
  if (file.renameHandle >= 0) {
    claim = HandleOf(file.renameHandle);
    return kDone;
  }
  claim = ::ReOpenFile(HandleOf(file), DELETE | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (claim == INVALID_HANDLE_VALUE) {
    return ::GetLastError() == ERROR_SHARING_VIOLATION ? kSharingViolation : LastError();
  }
  int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(claim), _O_RDONLY);
  if (descriptor < 0) {
    ::CloseHandle(claim);
    return kNoFreeHandle;
  }
  file.renameHandle = descriptor;
  return kDone;
}

void LetClaimGo(File& file) {
  if (file.renameHandle >= 0) {
    ::_close(file.renameHandle);
    file.renameHandle = -1;
  }
}

bool LinksAreUnsupported(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

DosError WindowsFileSystem::OpenDirectory(std::string_view name, Directory& directory) {
  std::string path = name.empty() ? std::string(".") : std::string(name);
  std::optional<DWORD> attributes = AttributesOf(path);
  if (!attributes || (*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return kPathNotFound;
  }
  // No delete sharing: while the run holds it, the directory cannot be renamed or removed.
  HANDLE handle =
      ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return LastError();
  }
  int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY);
  if (descriptor < 0) {
    ::CloseHandle(handle);
    return kNoFreeHandle;
  }
  directory = Directory{};
  directory.handle = descriptor;
  directory.path = path;
  return kDone;
}

void WindowsFileSystem::CloseDirectory(Directory& directory) {
  if (directory.handle >= 0) {
    ::_close(directory.handle);
  }
  directory = Directory{};
}

// Windows decides access by the user who runs the program, and has no root to drop.
DosError WindowsFileSystem::ActAsOwner(Directory& /*directory*/, std::string_view /*file*/) {
  return kDone;
}

std::string WindowsFileSystem::NameIn(Directory& directory, std::string_view name,
                                      std::string_view caseLike) {
  std::string path = PathIn(directory, name);
  if (AttributesOf(path)) {
    std::string stored = StoredName(path);
    return stored.substr(ComponentStart(stored));  // Windows finds it whatever its case
  }
  return caseLike.empty() ? std::string(name) : SpellLike(name, caseLike);
}

DosError WindowsFileSystem::Open(const Directory& directory, std::string_view name,
                                 std::size_t recordSize, Access access, File& file) {
  if (access == Access::kForReading) {
    // A reader shares everything: it keeps no board from writing and no run from renaming.
    return OpenExistingFile(directory, name, GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, _O_RDONLY,
                            false, recordSize, file);
  }
  // Only read, for the pointer file is never written in place. No write sharing: while the
  // run holds the file, other programs' opens for writing fail with a sharing violation, as
  // under DOS file sharing, and the run's own open fails while another program has the file
  // open for writing. No delete access either, so that readers that share reading and writing
  // but not deletion get in, as under DOS; the right to rename it is taken at the publish
  // (ClaimForRename).
  return OpenExistingFile(directory, name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                          _O_RDONLY, true, recordSize, file);
}

DosError WindowsFileSystem::CreateLike(const Directory& directory, std::string_view name,
                                       const File& like, File& file) {
  std::string path = PathIn(directory, name);
  if (std::optional<DWORD> attributes = AttributesOf(path);
      attributes && (!IsPlainFile(*attributes) || IsReadOnly(*attributes))) {
    return kAccessDenied;  // a directory, a device, a link or a read-only file in the way
  }
  // Held from its creation as the pointer file is: no other program opens it for writing.
  // An existing file is opened first, so that one reached through a link is refused before
  // anything is written; a new one is made only where nothing bears the name (a dangling
  // link fails it).
  constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
  constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_DELETE;
  HANDLE handle = ::CreateFileA(path.c_str(), kAccess, kSharing, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
    handle = ::CreateFileA(path.c_str(), kAccess, kSharing, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    return LastError();
  }
  // A name that leads to `like` itself (a hard link, or names cut so short that they are one
  // name) must never empty it, nor one that leads elsewhere through a link.
  // Nor may it empty the work file of a run that holds it: that run is about to publish it.
  if (::GetFileType(handle) != FILE_TYPE_DISK || SameFile(handle, HandleOf(like)) ||
      ReachedThroughLink(directory, name, handle) || LockedByAnother(handle)) {
    ::CloseHandle(handle);
    return kAccessDenied;
  }
  if (!MoveTo(0, handle) || ::SetEndOfFile(handle) == 0) {
    DosError error = LastError(Transfer::kWriting);
    ::CloseHandle(handle);
    return error;
  }
  return Adopt(handle, _O_RDWR, like.recordSize, path, file);
}

DosError WindowsFileSystem::ReadAt(File& file, std::uint64_t offset, std::span<std::byte> buffer,
                                   std::size_t& got) {
  HANDLE handle = HandleOf(file);
  got = 0;
  while (got < buffer.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - got, 1U << 30));
    OVERLAPPED at{};
    std::uint64_t position = offset + got;
    at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFU);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD count = 0;
    if (::ReadFile(handle, buffer.data() + got, chunk, &count, &at) == 0) {
      if (::GetLastError() == ERROR_HANDLE_EOF) {
        break;
      }
      return LastError(Transfer::kReading);
    }
    if (count == 0) {
      break;
    }
    got += count;
  }
  return kDone;
}

DosError WindowsFileSystem::SizeOf(File& file, std::uint64_t& size) {
  LARGE_INTEGER bytes{};
  if (::GetFileSizeEx(HandleOf(file), &bytes) == 0) {
    return LastError(Transfer::kReading);
  }
  size = static_cast<std::uint64_t>(bytes.QuadPart);
  return kDone;
}

DosError WindowsFileSystem::WriteAt(File& file, std::uint64_t offset,
                                    std::span<const std::byte> bytes) {
  HANDLE handle = HandleOf(file);
  std::size_t stored = 0;
  while (stored < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - stored, 1U << 30));
    OVERLAPPED at{};
    std::uint64_t position = offset + stored;
    at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFU);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD count = 0;
    BOOL wrote = ::WriteFile(handle, bytes.data() + stored, chunk, &count, &at);
    if (wrote == 0 || count == 0) {
      DosError error = wrote == 0 ? LastError(Transfer::kWriting) : kShortWrite;
      // A file that now ends in the bytes written is cut back to its last whole record, so
      // that it never ends in a torn one.
      stored += count;
      auto end = static_cast<LONGLONG>(offset + stored);
      LARGE_INTEGER size{};
      if (::GetFileSizeEx(handle, &size) != 0 && size.QuadPart == end &&
          MoveTo(end - static_cast<LONGLONG>(stored % file.recordSize), handle)) {
        ::SetEndOfFile(handle);
      }
      return error;
    }
    stored += count;
  }
  return kDone;
}

DosError WindowsFileSystem::Truncate(File& file, std::uint64_t size) {
  HANDLE handle = HandleOf(file);
  if (!MoveTo(static_cast<LONGLONG>(size), handle) || ::SetEndOfFile(handle) == 0) {
    return LastError(Transfer::kWriting);
  }
  return kDone;
}

DosError WindowsFileSystem::Sync(File& file, SyncMode mode) {
  // Windows writes a file back by itself; the flush does the rest.
  if (mode == SyncMode::kStart) {
    return kDone;
  }
  if (::FlushFileBuffers(HandleOf(file)) == 0) {
    return LastError(Transfer::kWriting);
  }
  return kDone;
}

DosError WindowsFileSystem::Close(File& file) {
  LetClaimGo(file);
  int descriptor = file.handle;
  file.handle = -1;  // released even when closing reports an error
  if (::_close(descriptor) != 0) {
    return kInvalidHandle;
  }
  return kDone;
}

// The lock file shares reading and writing: the lock is a byte locked in it, not its handles.
// Who may open it is the directory's to say (its access list, which a new file inherits).
// The lock file here is never replaced: one byte of it is locked, whoever may open it.
DosError WindowsFileSystem::WouldReplaceLockFile(const Directory& /*directory*/,
                                                 std::string_view /*name*/, const File& /*pointer*/,
                                                 bool& replaced) {
  replaced = false;
  return kDone;
}

DosError WindowsFileSystem::LockConference(const Directory& directory, std::string_view name,
                                           const File& /*pointer*/, Lock& lock, bool& taken) {
  taken = false;
  std::string path = PathIn(directory, name);
  if (std::optional<DWORD> attributes = AttributesOf(path);
      attributes && !IsPlainFile(*attributes)) {
    return kAccessDenied;  // a directory, a device or a link in the way
  }
  HANDLE handle =
      ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return LastError();
  }
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    return kAccessDenied;
  }
  bool locked = false;
  if (DosError error = LockByte(handle, LOCKFILE_EXCLUSIVE_LOCK, locked);
      error != kDone || !locked) {
    return error;
  }
  DosError held = HoldThrough(handle, _O_RDWR, path, lock);
  taken = held == kDone;
  return held;
}

// A handle that shares everything, opened by the file's name; where the name has moved on to
// another file since the file was opened, a duplicate of the file's own handle instead, so that
// the hold is on the file itself and LeadsTo tells that the name moved on. The watch notes the
// file's version through it.
DosError WindowsFileSystem::BeginWatch(const File& file, Lock& lock) {
  HANDLE handle = OpenToLookAt(file.storedName);
  if (handle != INVALID_HANDLE_VALUE && !SameFile(handle, HandleOf(file))) {
    ::CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
  if (handle == INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), HandleOf(file), ::GetCurrentProcess(), &handle, 0,
                        FALSE, DUPLICATE_SAME_ACCESS) == 0) {
    return LastError();
  }
  if (DosError held = HoldThrough(handle, _O_RDONLY, file.storedName, lock); held != kDone) {
    return held;
  }
  bool writerOpen = false;
  DosError noted = WatchAnew(lock, Renewal::kVersion, writerOpen);
  if (noted != kDone) {
    Unlock(lock);
  }
  return noted;
}

DosError WindowsFileSystem::TryLock(const File& file, LockMode mode, Lock& lock, bool& taken) {
  taken = false;
  // A handle of the lock's own, so that the lock keeps nobody from opening the file for
  // reading, and stays when the file's own handle is closed.
  HANDLE handle = OpenToLookAt(file.storedName);
  if (handle == INVALID_HANDLE_VALUE) {
    return LastError();
  }
  if (!SameFile(handle, HandleOf(file))) {
    ::CloseHandle(handle);
    return kDone;  // the name has moved on: not this file's lock
  }
  bool locked = false;
  if (DosError error =
          LockByte(handle, mode == LockMode::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, locked);
      error != kDone || !locked) {
    return error;
  }
  DosError held = HoldThrough(handle, _O_RDONLY, file.storedName, lock);
  taken = held == kDone;
  return held;
}

void WindowsFileSystem::Unlock(Lock& lock) {
  std::vector<int>& held = HeldLocks();
  if (auto it = std::find(held.begin(), held.end(), lock.handle); it != held.end()) {
    ::_close(lock.handle);
    held.erase(it);
  }
  lock = Lock{};
}

DosError WindowsFileSystem::LeadsTo(const Directory& directory, std::string_view name,
                                    const Lock& lock, bool& leads) {
  leads = false;
  HANDLE handle = OpenToLookAt(PathIn(directory, name));
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = ::GetLastError();
    return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
               ? kDone
               : DosErrorFromWindows(error, Transfer::kNone);
  }
  leads = SameFile(handle, HandleOf(lock.handle));
  ::CloseHandle(handle);
  return kDone;
}

// Whether the run let the lock's handle go so that its file could be replaced: nobody can
// have changed that file unseen since, for its opens share no writing.
bool LetGo(const Lock& lock) {
  const std::vector<int>& held = HeldLocks();
  return std::find(held.begin(), held.end(), lock.handle) == held.end();
}

// Whether the locked file still bears a name: the count of its names, as its handle tells.
DosError WindowsFileSystem::StillNamed(const Lock& lock, bool& named) {
  named = true;
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileInformationByHandle(HandleOf(lock.handle), &information) == 0) {
    return DosErrorFromWindows(::GetLastError(), Transfer::kNone);
  }
  named = information.nNumberOfLinks > 0;
  return kDone;
}

// Other programs' writers are held off by the file's own handle, which shares no writing:
// their opens fail while it is open, and a run's open fails while theirs is. The pass's own
// handle shares no writing, so no other program's open for writing gets through while the run
// holds the file: there is no writer to notice, and the version alone answers. A watch whose
// handle the run let go so that its file could be replaced has nothing to answer: nobody can
// have changed that file unseen since.
DosError WindowsFileSystem::WatchAnew(Lock& lock, Renewal what, bool& writerOpen) {
  writerOpen = false;
  lock.watchesWriters = false;
  if (what == Renewal::kWriters || LetGo(lock)) {
    return kDone;
  }
  std::optional<FileVersion> version = VersionOf(HandleOf(lock.handle));
  if (!version) {
    return LastError();
  }
  lock.watched = *version;
  return kDone;
}

DosError WindowsFileSystem::WrittenSince(const Lock& lock, WatchLook look, bool& written) {
  written = false;
  if (look == WatchLook::kWriters || LetGo(lock)) {
    return kDone;
  }
  std::optional<FileVersion> version = VersionOf(HandleOf(lock.handle));
  if (!version) {
    written = true;
    return LastError();
  }
  written = !(*version == lock.watched);
  return kDone;
}

void WindowsFileSystem::StopNoticing(Lock& /*lock*/, Unnoticed /*how*/) {}

// Whether the name in the directory is a link that leads to another path: Wine deletes what a
// Unix symbolic link leads to, and so would remove a file outside the conference.
bool NameIsLink(const Directory& directory, std::string_view name) {
  HANDLE handle = OpenToLookAt(PathIn(directory, name));
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  bool link = ReachedThroughLink(directory, name, handle);
  ::CloseHandle(handle);
  return link;
}

DosError WindowsFileSystem::Delete(const Directory& directory, std::string_view name) {
  std::string path = PathIn(directory, name);
  if (std::optional<DWORD> attributes = AttributesOf(path);
      attributes && (IsReadOnly(*attributes) || NameIsLink(directory, name))) {
    return kAccessDenied;
  }
  if (::DeleteFileA(path.c_str()) == 0) {
    return LastError();
  }
  return kDone;
}

DosError WindowsFileSystem::Link(const Directory& directory, std::string_view name,
                                 std::string_view newName) {
  std::string from = PathIn(directory, name);
  std::string to = PathIn(directory, newName);
  if (::CreateHardLinkA(to.c_str(), from.c_str(), nullptr) == 0) {
    DWORD error = ::GetLastError();
    return LinksAreUnsupported(error) ? kInvalidFunction
                                      : DosErrorFromWindows(error, Transfer::kNone);
  }
  return kDone;
}

DosError WindowsFileSystem::Rename(const Directory& directory, std::string_view name,
                                   std::string_view newName, RenameMode mode) {
  std::string from = PathIn(directory, name);
  std::string to = PathIn(directory, newName);
  DWORD flags = 0;
  switch (mode) {
    case RenameMode::kSetAside:
      // A link, or anything but a plain file, is a backup that cannot be deleted: what it
      // leads to is never touched.
      if (std::optional<DWORD> attributes = AttributesOf(from);
          attributes &&
          (!IsPlainFile(*attributes) || IsReadOnly(*attributes) || NameIsLink(directory, name))) {
        return kAccessDenied;
      }
      break;  // then as without replacing
    case RenameMode::kNoReplace:
      break;  // without MOVEFILE_REPLACE_EXISTING a taken name fails
    case RenameMode::kReplace:
      // A read-only file is never replaced, whatever the file system would allow.
      if (std::optional<DWORD> attributes = AttributesOf(to);
          attributes && IsReadOnly(*attributes)) {
        return kAccessDenied;
      }
      flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
      LetGoOfLocksOn(to);
      break;
    case RenameMode::kExchange:
      return kInvalidFunction;  // Windows has no atomic exchange of two names
  }
  if (::MoveFileExA(from.c_str(), to.c_str(), flags) == 0) {
    return LastError();
  }
  return kDone;
}

DosError WindowsFileSystem::ClaimForRename(File& file) {
  HANDLE claim = INVALID_HANDLE_VALUE;
  return Claim(file, claim);
}

// Windows will not replace a file that any handle holds open (Wine refuses it even with
// delete sharing): a file held open is renamed only onto a free name.
DosError WindowsFileSystem::RenameOpen(const Directory& directory, File& file,
                                       std::string_view newName) {
  std::string to = PathIn(directory, newName);
  // A taken name fails, as a rename without MOVEFILE_REPLACE_EXISTING would; Wine takes a
  // rename onto another name of the same file for done, and changes nothing.
  if (AttributesOf(to)) {
    return kAccessDenied;
  }
  HANDLE claim = INVALID_HANDLE_VALUE;
  if (DosError error = Claim(file, claim); error != kDone) {
    return error;
  }
  DWORD error = RenameOpenFile(claim, to);
  if (error != ERROR_SUCCESS) {
    return DosErrorFromWindows(error, Transfer::kNone);
  }
  file.storedName = to;
  return kDone;
}

// The POSIX-semantics replace, tried first on the file's own name, which changes nothing: where
// the system has no such rename, nothing is made. Otherwise the file that bears the name gets
// the second name, and the open file replaces it; a replace that fails takes the second name
// away again.
DosError WindowsFileSystem::ReplaceOpen(const Directory& directory, File& file,
                                        std::string_view newName, std::string_view keepName) {
  HANDLE claim = INVALID_HANDLE_VALUE;
  if (DosError error = Claim(file, claim); error != kDone) {
    return error;
  }
  constexpr DWORD kFlags = kRenameReplaceIfExists | kRenamePosixSemantics;
  if (RenameIsUnsupported(RenameOpenFile(claim, file.storedName, kFileRenameInfoEx, kFlags))) {
    return kInvalidFunction;
  }
  std::string to = PathIn(directory, newName);
  std::string keep = PathIn(directory, keepName);
  if (std::optional<DWORD> attributes = AttributesOf(to); attributes && IsReadOnly(*attributes)) {
    return kAccessDenied;  // a read-only file is never replaced
  }
  // Whatever keeps the link or the replace from being made, nothing is changed, and the two
  // renames that the caller makes instead meet any failure that is real.
  if (::CreateHardLinkA(keep.c_str(), to.c_str(), nullptr) == 0) {
    return kInvalidFunction;
  }
  if (RenameOpenFile(claim, to, kFileRenameInfoEx, kFlags) != ERROR_SUCCESS) {
    ::DeleteFileA(keep.c_str());
    return kInvalidFunction;
  }
  file.storedName = to;
  return kDone;
}

DosError WindowsFileSystem::LeaveNote(const Lock& conferenceLock, std::string_view note) {
  HANDLE handle = HandleOf(conferenceLock.handle);
  DWORD written = 0;
  OVERLAPPED at{};
  if ((!note.empty() &&
       (::WriteFile(handle, note.data(), static_cast<DWORD>(note.size()), &written, &at) == 0 ||
        written != note.size())) ||
      !MoveTo(static_cast<LONGLONG>(note.size()), handle) || ::SetEndOfFile(handle) == 0 ||
      ::FlushFileBuffers(handle) == 0) {
    return LastError(Transfer::kWriting);
  }
  return kDone;
}

std::string WindowsFileSystem::NoteIn(const Directory& directory, std::string_view name) {
  if (name.empty()) {
    return {};
  }
  HANDLE handle = OpenToLookAt(PathIn(directory, name));
  if (handle == INVALID_HANDLE_VALUE) {
    return {};
  }
  char note[256];
  DWORD got = 0;
  OVERLAPPED at{};
  if (::ReadFile(handle, note, sizeof note, &got, &at) == 0) {
    got = 0;
  }
  ::CloseHandle(handle);
  return std::string(note, got);
}

DosError WindowsFileSystem::Inspect(const Directory& directory, std::string_view name,
                                    FileFacts& facts) {
  facts = FileFacts{};
  std::string path = name == "." ? directory.path : PathIn(directory, name);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) == 0) {
    DWORD error = ::GetLastError();
    return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
               ? kDone
               : DosErrorFromWindows(error, Transfer::kNone);
  }
  facts.exists = true;
  facts.regular = IsPlainFile(data.dwFileAttributes);
  // Which file the name leads to, and whether it leads there through a link (never followed).
  if (HANDLE handle = OpenToLookAt(path); handle != INVALID_HANDLE_VALUE) {
    if (std::optional<FileVersion> version = VersionOf(handle)) {
      facts.identity = FileIdentity{.device = version->device, .index = version->index};
    }
    if (name != "." && ReachedThroughLink(directory, name, handle)) {
      facts.link = true;
      facts.regular = false;
    }
    ::CloseHandle(handle);
  }
  facts.readOnly = IsReadOnly(data.dwFileAttributes);
  facts.mayWrite = !facts.readOnly;
  facts.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return kDone;
}

std::vector<std::string> WindowsFileSystem::NamesIn(const Directory& directory) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found{};
  HANDLE search = ::FindFirstFileA(PathIn(directory, "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return names;
  }
  do {
    names.emplace_back(found.cFileName);
  } while (::FindNextFileA(search, &found) != 0);
  ::FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

DosError WindowsFileSystem::SyncDirectory(const Directory& /*directory*/) {
  // Windows keeps no separate directory to flush: MOVEFILE_WRITE_THROUGH has already made
  // the replacing rename durable before it returned.
  return kDone;
}

}  // namespace host
