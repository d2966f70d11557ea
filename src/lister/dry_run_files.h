// The file system a preview's dry run goes through: every look passed on to the real one,
// every change refused, and what the run's wait met noted, so that the preview can name what
// zapmark would wait for.
#pragma once

#include <string>
#include <vector>

#include "host/forwarding_files.h"
#include "msgbase/conference_lock.h"

namespace lister {

class DryRunFiles final : public host::ForwardingFiles,
                          public host::Clones,
                          public host::OpenFileNames,
                          public host::Notes {
 public:
  explicit DryRunFiles(host::FileSystem& real) : ForwardingFiles(real), real_(real) {}

  // What the last try at the conference met, when it could not go ahead.
  struct Met {
    bool held = false;        // another process held the lock the run asked for
    std::string holder;       // that process, as the host names it ("flock, process 4242")
    bool writerOpen = false;  // another program had the file open for writing
  };
  const Met& met() const { return met_; }
  // Whether the run asked for a change, which this file system refused.
  bool changeAsked() const { return changeAsked_; }
  // The runs' lock file the run would make, where none is there yet and the run may make
  // files in the directory; empty otherwise.
  const std::string& lockFileMade() const { return lockFileMade_; }

  // The real host's tables: clones, renames of open files and notes refused as every change
  // is; holes and the other programs told by the real host.
  host::Capabilities Can() override {
    host::Capabilities real = real_.Can();
    return {.clones = real.clones != nullptr ? this : nullptr,
            .holes = real.holes,
            .openFileNames = real.openFileNames != nullptr ? this : nullptr,
            .notes = real.notes != nullptr ? this : nullptr,
            .otherPrograms = real.otherPrograms};
  }

  host::DosError Open(const host::Directory& directory, std::string_view name,
                      std::size_t recordSize, host::Access access, host::File& file) override {
    host::DosError error = real_.Open(directory, name, recordSize, access, file);
    if (access != host::Access::kForUpdate) {
      return error;
    }
    if (error == host::kDone) {
      opened_ = file;
    }
    if (error == host::kSharingViolation) {
      met_ = Met{.held = false, .holder = {}, .writerOpen = true};
    }
    return error;
  }
  // The conference is only looked at: a lock file is neither made nor replaced (the one the
  // run would make is noted), and a run that holds the conference is noted as what the wait
  // met. The holder of a lock file that a run would replace keeps no run off.
  host::DosError LockConference(const host::Directory& directory, std::string_view name,
                                const host::File& pointer, host::Lock& /*lock*/,
                                bool& taken) override {
    host::FileFacts lockFile;
    host::FileFacts folder;
    if (lockFileMade_.empty() && real_.Inspect(directory, name, lockFile) == host::kDone &&
        !lockFile.exists && !lockFile.link &&
        real_.Inspect(directory, ".", folder) == host::kDone && folder.mayWrite) {
      lockFileMade_ = name;
    }
    std::string holder;
    taken = !msgbase::ConferenceHeld(real_, directory, name, holder, &pointer);
    if (!taken) {
      met_ = Met{.held = true, .holder = holder, .writerOpen = false};
    }
    return host::kDone;
  }
  host::DosError TryLock(const host::File& file, host::LockMode mode, host::Lock& lock,
                         bool& taken) override {
    host::DosError error = real_.TryLock(file, mode, lock, taken);
    if (error == host::kDone && !taken) {
      host::OtherPrograms* others = real_.Can().otherPrograms;
      met_ = Met{.held = true,
                 .holder = others != nullptr ? others->HolderOf(file) : std::string(),
                 .writerOpen = false};
    }
    return error;
  }
  host::DosError WatchAnew(host::Lock& lock, host::Renewal what, bool& writerOpen) override {
    host::DosError error = real_.WatchAnew(lock, what, writerOpen);
    if (error == host::kDone && writerOpen && !met_.writerOpen) {
      // The writer named where the host can, from the pointer file the run has open: once,
      // since the wait tries again and again and every look goes through all of /proc.
      host::OtherPrograms* others = real_.Can().otherPrograms;
      met_ = Met{.held = false,
                 .holder = others != nullptr ? others->WritersOf(opened_) : std::string(),
                 .writerOpen = true};
    }
    return error;
  }
  host::DosError RenameOpen(const host::Directory& /*directory*/, host::File& /*file*/,
                            std::string_view /*newName*/) override {
    return Refused();
  }
  host::DosError ClaimForRename(host::File& /*file*/) override { return Refused(); }
  host::DosError ReplaceOpen(const host::Directory& /*directory*/, host::File& /*file*/,
                             std::string_view /*newName*/, std::string_view /*keepName*/) override {
    return Refused();
  }
  host::DosError LeaveNote(const host::Lock& /*conferenceLock*/,
                           std::string_view /*note*/) override {
    return Refused();
  }
  std::string NoteIn(const host::Directory& directory, std::string_view name) override {
    return real_.Can().notes->NoteIn(directory, name);
  }

  // Every change is refused, as a read-only file would refuse it.
  host::DosError CreateLike(const host::Directory& /*directory*/, std::string_view /*name*/,
                            const host::File& /*like*/, host::File& /*file*/) override {
    return Refused();
  }
  host::DosError Delete(const host::Directory& /*directory*/, std::string_view /*name*/) override {
    return Refused();
  }
  host::DosError Link(const host::Directory& /*directory*/, std::string_view /*name*/,
                      std::string_view /*newName*/) override {
    return Refused();
  }
  host::DosError Rename(const host::Directory& /*directory*/, std::string_view /*name*/,
                        std::string_view /*newName*/, host::RenameMode /*mode*/) override {
    return Refused();
  }
  host::DosError SyncDirectory(const host::Directory& /*directory*/) override { return Refused(); }
  host::DosError WriteAt(host::File& /*file*/, std::uint64_t /*offset*/,
                         std::span<const std::byte> /*bytes*/) override {
    return Refused();
  }
  host::DosError CloneInto(const host::File& /*from*/, host::File& /*to*/, bool& cloned) override {
    cloned = false;
    return Refused();
  }
  host::DosError AppendClone(const host::File& /*from*/, std::uint64_t /*offset*/,
                             std::uint64_t /*length*/, host::File& /*to*/, bool& cloned) override {
    cloned = false;
    return Refused();
  }
  host::DosError Truncate(host::File& /*file*/, std::uint64_t /*size*/) override {
    return Refused();
  }
  // Only a flush to stable storage is a change; a write-back started is nothing.
  host::DosError Sync(host::File& /*file*/, host::SyncMode mode) override {
    return mode == host::SyncMode::kStart ? host::kDone : Refused();
  }

 private:
  host::DosError Refused() {
    changeAsked_ = true;
    return host::kAccessDenied;
  }

  host::FileSystem& real_;
  Met met_;
  host::File opened_;  // the last file the run opened for update, while it is open
  bool changeAsked_ = false;
  std::string lockFileMade_;
};

}  // namespace lister
