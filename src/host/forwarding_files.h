// A file system that passes to another one every primitive that changes no file: the base of a
// seam that changes only a few of them (zapmark-list's dry run, the tests' injected faults), so
// that each says only what it changes. The primitives that change files (making, deleting,
// renaming, linking, writing, cutting and flushing them, and the lock file's making) are not
// passed on here: each seam says what it does with every one of them (a dry run refuses it, a
// fault seam counts it), so that a primitive added later that changes a file cannot reach the
// disk through a dry run by default. The capabilities are the other one's (a seam that changes
// the operations of a table gives its own table in their place); whose rights the process uses
// and the watch over a root run are the deriving seam's to say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/files.h"

namespace host {

class ForwardingFiles : public FileSystem {
 public:
  explicit ForwardingFiles(FileSystem& real) : real_(real) {}

  Capabilities Can() override { return real_.Can(); }

  DosError OpenDirectory(std::string_view name, Directory& directory) override {
    return real_.OpenDirectory(name, directory);
  }
  void CloseDirectory(Directory& directory) override { real_.CloseDirectory(directory); }
  std::string NameIn(Directory& directory, std::string_view name,
                     std::string_view caseLike) override {
    return real_.NameIn(directory, name, caseLike);
  }
  DosError Open(const Directory& directory, std::string_view name, std::size_t recordSize,
                Access access, File& file) override {
    return real_.Open(directory, name, recordSize, access, file);
  }
  DosError LeadsTo(const Directory& directory, std::string_view name, const Lock& lock,
                   bool& leads) override {
    return real_.LeadsTo(directory, name, lock, leads);
  }
  DosError StillNamed(const Lock& lock, bool& named) override {
    return real_.StillNamed(lock, named);
  }

  DosError SizeOf(File& file, std::uint64_t& size) override { return real_.SizeOf(file, size); }
  DosError ReadAt(File& file, std::uint64_t offset, std::span<std::byte> buffer,
                  std::size_t& got) override {
    return real_.ReadAt(file, offset, buffer, got);
  }
  DosError Close(File& file) override { return real_.Close(file); }

  DosError WouldReplaceLockFile(const Directory& directory, std::string_view name,
                                const File& pointer, bool& replaced) override {
    return real_.WouldReplaceLockFile(directory, name, pointer, replaced);
  }
  DosError BeginWatch(const File& file, Lock& lock) override {
    return real_.BeginWatch(file, lock);
  }
  DosError TryLock(const File& file, LockMode mode, Lock& lock, bool& taken) override {
    return real_.TryLock(file, mode, lock, taken);
  }
  void Unlock(Lock& lock) override { real_.Unlock(lock); }
  DosError WatchAnew(Lock& lock, Renewal what, bool& writerOpen) override {
    return real_.WatchAnew(lock, what, writerOpen);
  }
  DosError WrittenSince(const Lock& lock, WatchLook look, bool& written) override {
    return real_.WrittenSince(lock, look, written);
  }
  void StopNoticing(Lock& lock, Unnoticed how) override { real_.StopNoticing(lock, how); }

  DosError ActAsOwner(Directory& directory, std::string_view file) override {
    return real_.ActAsOwner(directory, file);
  }

  DosError Inspect(const Directory& directory, std::string_view name, FileFacts& facts) override {
    return real_.Inspect(directory, name, facts);
  }
  std::vector<std::string> NamesIn(const Directory& directory) override {
    return real_.NamesIn(directory);
  }

 private:
  FileSystem& real_;
};

}  // namespace host
