// DOS file semantics over POSIX calls. The run's directory is held open as a descriptor, and
// every file operation is relative to it (openat, linkat, renameat, unlinkat). The methods are
// defined in the files beside this one, a file for each job: the path walk, the identity, file
// I/O and names, locks and inspection.
//
// This folder holds what POSIX gives; what only Linux gives is in src/host/linux: clones,
// leases and their signals, the open that only names a file, the renames that never replace or that
// exchange, write-back started early, the kinds of volume, the process's ties to its parent and its
// own descriptors opened again, and the other programs that hold or write a file (/proc). The files
// here reach it only through the names its headers declare (ExchangeNames, TieToParent,
// HoldsNoModes...).
#pragma once

#include "host/files.h"

namespace host {

class PosixFileSystem final : public FileSystem, public Clones, public Holes, public Notes {
 public:
  Capabilities Can() override {
    return {.clones = this,
            .holes = this,
            .notes = this,
            .otherPrograms = OtherProgramsHere(),
            .root = Root(),
            .supervisor = Supervisor()};
  }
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
  void FindData(const File& file, std::uint64_t offset, std::uint64_t& dataStart,
                std::uint64_t& dataEnd) override;
  DosError CloneInto(const File& from, File& to, bool& cloned) override;
  DosError AppendClone(const File& from, std::uint64_t offset, std::uint64_t length, File& to,
                       bool& cloned) override;
  DosError CloneUnnamed(const Directory& in, const File& from, File& copy, bool& made) override;
  void DropUnnamed(File& copy) override;
  DosError WriteAt(File& file, std::uint64_t offset, std::span<const std::byte> bytes) override;
  DosError ReadAt(File& file, std::uint64_t offset, std::span<std::byte> buffer,
                  std::size_t& got) override;
  DosError Truncate(File& file, std::uint64_t size) override;
  DosError Sync(File& file, SyncMode mode) override;
  DosError Close(File& file) override;
  DosError LockConference(const Directory& directory, std::string_view name, const File& pointer,
                          Lock& lock, bool& taken) override;
  DosError WouldReplaceLockFile(const Directory& directory, std::string_view name,
                                const File& pointer, bool& replaced) override;
  DosError BeginWatch(const File& file, Lock& lock) override;
  DosError TryLock(const File& file, LockMode mode, Lock& lock, bool& taken) override;
  void Unlock(Lock& lock) override;
  DosError WatchAnew(Lock& lock, Renewal what, bool& writerOpen) override;
  DosError WrittenSince(const Lock& lock, WatchLook look, bool& written) override;
  void StopNoticing(Lock& lock, Unnoticed how) override;
  DosError StillNamed(const Lock& lock, bool& named) override;
  DosError LeadsTo(const Directory& directory, std::string_view name, const Lock& lock,
                   bool& leads) override;
  DosError Delete(const Directory& directory, std::string_view name) override;
  DosError Link(const Directory& directory, std::string_view name,
                std::string_view newName) override;
  DosError Rename(const Directory& directory, std::string_view name, std::string_view newName,
                  RenameMode mode) override;
  DosError SyncDirectory(const Directory& directory) override;
  DosError Inspect(const Directory& directory, std::string_view name, FileFacts& facts) override;
  std::vector<std::string> NamesIn(const Directory& directory) override;
  DosError LeaveNote(const Lock& conferenceLock, std::string_view note) override;
  std::string NoteIn(const Directory& directory, std::string_view name) override;

 private:
  // What a root process does about its rights, and the watch over the run once it is watched.
  static RootRights* Root();
  static Supervision* Supervisor();
  // Who else holds or writes a file, as the host's process table tells.
  static OtherPrograms* OtherProgramsHere();
};

}  // namespace host
