// DOS file semantics over Windows calls. File handles are C runtime descriptors wrapped
// around Windows handles, so that a File looks the same on every host. The run's directory is
// held open without delete sharing, so that nothing can rename it or take it away while the
// run works in it (Windows refuses to rename or remove a directory that is held so; Wine
// does not); files are named by the directory's path and their names in it. The pointer file
// and the work file are held open, sharing no writing, from before the pass until the new
// records bear the pointer name, and renamed by those handles: no other program can open
// either for writing meanwhile, as under DOS file sharing.
#pragma once

#include "host/files.h"

namespace host {

class WindowsFileSystem final : public FileSystem, public OpenFileNames, public Notes {
 public:
  Capabilities Can() override { return {.openFileNames = this, .notes = this}; }
  DosError OpenDirectory(std::string_view name, Directory& directory) override;
  void CloseDirectory(Directory& directory) override;
  DosError ActAsOwner(Directory& directory, std::string_view file) override;
  std::string NameIn(Directory& directory, std::string_view name,
                     std::string_view caseLike) override;
  DosError Open(const Directory& directory, std::string_view name, std::size_t recordSize,
                Access access, File& file) override;
  DosError CreateLike(const Directory& directory, std::string_view name, const File& like,
                      File& file) override;
  DosError SizeOf(File& file, std::uint64_t& size) override;
  DosError WriteAt(File& file, std::uint64_t offset, std::span<const std::byte> bytes) override;
  DosError ReadAt(File& file, std::uint64_t offset, std::span<std::byte> buffer,
                  std::size_t& got) override;
  DosError Truncate(File& file, std::uint64_t size) override;
  DosError Sync(File& file, SyncMode mode) override;
  DosError Close(File& file) override;
  DosError WouldReplaceLockFile(const Directory& directory, std::string_view name,
                                const File& pointer, bool& replaced) override;
  DosError LockConference(const Directory& directory, std::string_view name, const File& pointer,
                          Lock& lock, bool& taken) override;
  DosError BeginWatch(const File& file, Lock& lock) override;
  DosError TryLock(const File& file, LockMode mode, Lock& lock, bool& taken) override;
  void Unlock(Lock& lock) override;
  DosError WatchAnew(Lock& lock, Renewal what, bool& writerOpen) override;
  DosError WrittenSince(const Lock& lock, WatchLook look, bool& written) override;
  void StopNoticing(Lock& lock, Unnoticed how) override;
  DosError LeadsTo(const Directory& directory, std::string_view name, const Lock& lock,
                   bool& leads) override;
  DosError StillNamed(const Lock& lock, bool& named) override;
  DosError Delete(const Directory& directory, std::string_view name) override;
  DosError Link(const Directory& directory, std::string_view name,
                std::string_view newName) override;
  DosError Rename(const Directory& directory, std::string_view name, std::string_view newName,
                  RenameMode mode) override;
  DosError SyncDirectory(const Directory& directory) override;
  DosError RenameOpen(const Directory& directory, File& file, std::string_view newName) override;
  DosError ClaimForRename(File& file) override;
  DosError ReplaceOpen(const Directory& directory, File& file, std::string_view newName,
                       std::string_view keepName) override;
  DosError LeaveNote(const Lock& conferenceLock, std::string_view note) override;
  std::string NoteIn(const Directory& directory, std::string_view name) override;
  DosError Inspect(const Directory& directory, std::string_view name, FileFacts& facts) override;
  std::vector<std::string> NamesIn(const Directory& directory) override;
};

}  // namespace host
