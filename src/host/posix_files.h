// DOS file semantics over POSIX calls.
#pragma once

#include "host/files.h"

namespace host {

// Carries out the FileSystem interface with DOS results: calls report a DosError and hand their
// findings back through reference parameters. The class declares no fields, so an open file or a
// held lock is represented by the caller's File or Lock, passed from call to call.
class PosixFileSystem final : public FileSystem {
 public:
  // A string_view need not end in a zero byte, but POSIX path calls require one, so names need a
  // terminated copy first.
  DosError OpenExisting(std::string_view name, std::size_t recordSize, File& file) override;
  DosError OpenForReading(std::string_view name, std::size_t recordSize, File& file) override;
  DosError CreateLike(std::string_view name, const File& like, File& file) override;
  DosError AtEnd(File& file, bool& atEnd) override;
  DosError Read(File& file, std::span<std::byte> buffer, std::size_t& got) override;
  DosError Write(File& file, std::span<const std::byte> bytes) override;
  DosError Sync(File& file) override;
  DosError Close(File& file) override;
  // The outcome has two parts: check the DosError, then taken, before relying on the lock.
  DosError TryLock(const File& file, LockMode mode, Lock& lock, bool& taken) override;
  // Returns void, so a failed release cannot be reported to the caller.
  void Unlock(Lock& lock) override;
  DosError LeadsTo(std::string_view name, const Lock& lock, bool& leads) override;
  DosError Watch(Lock& lock) override;
  DosError Unchanged(Lock& lock, bool& unchanged) override;
  DosError Delete(std::string_view name) override;
  DosError Link(std::string_view name, std::string_view newName,
                std::string_view caseLike) override;
  DosError Rename(std::string_view name, std::string_view newName, RenameMode mode,
                  std::string_view caseLike) override;
  DosError SyncDirectory(std::string_view name) override;
};

}  // namespace host
