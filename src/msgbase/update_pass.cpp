#include "msgbase/update_pass.h"

#include <new>
#include <optional>

#include "host/dos_names.h"
#include "msgbase/conference_lock.h"
#include "msgbase/pointer_record.h"

namespace msgbase {
namespace {

using runtime::GuardedOperation;

// How a pass over the pointer file ended.
enum class PassEnd {
  kComplete,        // every record reached the work file
  kMessageMissing,  // every record reached it, and none carries the message number
  kPartialRecord,   // every whole record reached it, and a partial one ends the file
  kChanged,         // another program changed the pointer file meanwhile
};

// The work file goes, while the run still holds the conference; a work file that cannot be
// removed is harmless, since the next run replaces it.
void RemoveWorkFile(ConferenceFiles& files, runtime::Run& run) {
  if (files.work.IsOpen()) {
    static_cast<void>(run.files().Close(files.work));
  }
  static_cast<void>(run.files().Delete(files.directory, files.workIn));
}

// A write of the work file that fails stops the run. One that found the volume full takes
// the work file away first: a partial copy must not keep the board's volume full.
void GuardWorkFileWrite(ConferenceFiles& files, runtime::Run& run, host::DosError error,
                        GuardedOperation operation) {
  if (error == host::kShortWrite) {
    RemoveWorkFile(files, run);
  }
  run.Guard(error, operation);
}

// Reads the pointer file in blocks of whole records and writes blocks to the work file.
// Every failure stops the run. The stream ends early, with nothing more read, at a partial
// record and when another program has changed the pointer file since the pass began.
class RecordStream {
 public:
  RecordStream(runtime::Run& run, ConferenceFiles& files, bool cloned)
      : run_(run), files_(files), cloned_(cloned), sharesBlocks_(!cloned) {}

  // The next block of whole records; empty at the end of the pointer file, or of the stream.
  std::span<std::byte> NextBlock() {
    if (partialRecordRead_ || changed_) {
      return {};
    }
    bool atEnd = false;
    run_.Guard(run_.files().AtEnd(files_.pointer, atEnd), GuardedOperation::kEndOfFileTest);
    if (atEnd) {
      return {};
    }
    std::size_t got = 0;
    std::size_t records = wholeBytes_ == 0 ? kFirstBlockRecords : kBlockRecords;
    run_.Guard(run_.files().Read(files_.pointer, buffer_.bytes().first(records * kRecordSize), got),
               GuardedOperation::kReadRecords);
    // A writer held off by the lock waits until the run sees it here: the block may be
    // spoilt, so the pass ends and the writer goes on.
    bool unchanged = false;
    run_.Guard(run_.files().Unchanged(files_.pointerLock, unchanged),
               GuardedOperation::kCheckPointerFile);
    if (!unchanged) {
      changed_ = true;
      return {};
    }
    std::size_t whole = got - got % kRecordSize;
    partialRecordRead_ = whole != got || got == 0;
    blockStart_ = wholeBytes_;
    wholeBytes_ += whole;
    return buffer_.bytes().first(whole);
  }

  // The block last read goes to the end of the work file, which is written in order. A block
  // in which no record changed is shared with the pointer file where the file system can, and
  // written where it cannot; after the first block that cannot be shared, the rest is written.
  void Append(std::span<const std::byte> block, bool changed) {
    if (!changed && sharesBlocks_) {
      bool shared = false;
      sharesBlocks_ = run_.files().AppendClone(files_.pointer, blockStart_, block.size(),
                                               files_.work, shared) == host::kDone &&
                      shared;
      if (sharesBlocks_) {
        return;
      }
    }
    GuardWorkFileWrite(files_, run_, run_.files().Write(files_.work, block),
                       GuardedOperation::kWriteRecords);
  }

  // The block last read goes to the work file as it must stand there. A clone of the pointer
  // file holds it already, unless a record in it changed: then the whole block is written, not
  // the record alone, so that a file changed one message at a time, run after run, keeps about
  // one extent a block instead of gathering one for every record ever written.
  void Put(std::span<const std::byte> block, bool changed) {
    if (!cloned_) {
      GuardWorkFileWrite(files_, run_, run_.files().Write(files_.work, block),
                         GuardedOperation::kWriteRecords);
    } else if (changed) {
      GuardWorkFileWrite(files_, run_, run_.files().WriteAt(files_.work, blockStart_, block),
                         GuardedOperation::kWriteRecords);
    }
  }

  // The rest of the pointer file is already in a clone, as it stands: only its size is
  // needed, for the partial record that may end it.
  void SkipRest() {
    std::uint64_t size = 0;
    run_.Guard(run_.files().SizeOf(files_.pointer, size), GuardedOperation::kEndOfFileTest);
    wholeBytes_ = size - size % kRecordSize;
    partialRecordRead_ = size % kRecordSize != 0;
  }

  bool cloned() const { return cloned_; }
  bool changed() const { return changed_; }
  bool partialRecordRead() const { return partialRecordRead_; }
  // The bytes of the whole records read.
  std::uint64_t wholeBytes() const { return wholeBytes_; }

 private:
  runtime::Run& run_;
  ConferenceFiles& files_;
  bool cloned_;        // the work file is a clone of the whole pointer file
  bool sharesBlocks_;  // an unchanged block may yet be shared rather than written
  BlockBuffer buffer_;
  std::uint64_t blockStart_ = 0;
  std::uint64_t wholeBytes_ = 0;
  bool partialRecordRead_ = false;
  bool changed_ = false;
};

void UpdateEveryRecord(RecordStream& stream, std::size_t flag, std::int16_t status) {
  for (auto block = stream.NextBlock(); !block.empty(); block = stream.NextBlock()) {
    stream.Append(block, ApplyFlagChangeToBlock(block, flag, status));
  }
}

// Copies blocks until the one that holds the first record carrying the message number,
// changes that record, and writes its block. Returns whether the record was met.
bool SkipToMessage(RecordStream& stream, std::int32_t message, std::size_t flag,
                   std::int16_t status) {
  for (auto block = stream.NextBlock(); !block.empty(); block = stream.NextBlock()) {
    if (std::optional<std::size_t> index = FindMessage(block, message)) {
      ApplyFlagChange(
          MessagePointerRecord(block.subspan(*index * kRecordSize).first<kRecordSize>()), flag,
          status);
      stream.Put(block, true);
      return true;
    }
    stream.Put(block, false);
  }
  return false;
}

void CopyRemaining(RecordStream& stream) {
  for (auto block = stream.NextBlock(); !block.empty(); block = stream.NextBlock()) {
    stream.Put(block, false);
  }
}

// For one message, where the file system can, the work file starts as a clone of the pointer
// file, so that the pass writes only the block that holds the record that changes and reads no
// further than it; a clone that fails, whatever the reason, leaves the work file empty again,
// and the pass streams. Every message is written in order instead, with the blocks that hold
// no change shared (RecordStream::Append): a clone written where its records changed, with the
// changes spread out (1 record in 100), took 2 to 5 times as long as the copy on btrfs and xfs.
bool CloneWorkFile(const cmdline::RunOptions& options, ConferenceFiles& files, runtime::Run& run) {
  if (options.message == 0) {
    return false;
  }
  bool cloned = false;
  if (run.files().CloneInto(files.pointer, files.work, cloned) != host::kDone) {
    run.Guard(run.files().Truncate(files.work, 0), GuardedOperation::kCutWorkFile);
    return false;
  }
  return cloned;
}

PassEnd PassOnce(const cmdline::RunOptions& options, ConferenceFiles& files, runtime::Run& run,
                 std::uint64_t& wholeBytes) {
  // The options passed their tests, so the letter always selects a field.
  std::size_t flag = FlagFieldOffset(options.flagLetter).value_or(kPrivateFlagOffset);
  files.workCloned = CloneWorkFile(options, files, run);
  RecordStream stream(run, files, files.workCloned);
  bool met = true;
  if (options.message == 0) {
    UpdateEveryRecord(stream, flag, options.status);
  } else {
    met = SkipToMessage(stream, options.message, flag, options.status);
    if (met && stream.cloned() && !stream.partialRecordRead()) {
      stream.SkipRest();
    } else {
      CopyRemaining(stream);
    }
  }
  wholeBytes = stream.wholeBytes();
  if (stream.changed()) {
    return PassEnd::kChanged;
  }
  if (stream.partialRecordRead()) {
    return PassEnd::kPartialRecord;
  }
  return met ? PassEnd::kComplete : PassEnd::kMessageMissing;
}

// No record carries the message number: say so and take the work file away. The pointer file
// and the backup are as they were.
[[noreturn]] void RefuseMissingMessage(const cmdline::RunOptions& options, ConferenceFiles& files,
                                       runtime::Run& run) {
  run.console().BellLine();
  run.console().WriteLine("Error: Message number not found - " + runtime::Decimal(options.message));
  run.console().WriteLine();
  RemoveWorkFile(files, run);
  run.End(runtime::ExitStatus::kMessageNotFound);
}

// Another program changed the pointer file during every pass the run made.
[[noreturn]] void RefuseChangedPointerFile(ConferenceFiles& files, runtime::Run& run) {
  run.console().BellLine();
  run.console().WriteLine("Error: Conference pointer file changed during the run - " +
                          files.pointerName);
  run.console().WriteLine();
  RemoveWorkFile(files, run);
  run.End(runtime::ExitStatus::kPointerFileChanged);
}

// The pointer file, or the directory that should hold it, cannot be opened.
[[noreturn]] void RefuseUnopenedPointerFile(const ConferenceFiles& files, runtime::Run& run) {
  run.console().BellLine();
  run.console().WriteLine("Error: Unable to open conference pointer file - " + files.pointerName);
  run.console().WriteLine();
  run.End(runtime::ExitStatus::kPointerFileNotOpened);
}

// Locks the conference and opens its pointer file, or refuses.
void OpenPointerFile(const cmdline::RunOptions& options, ConferenceFiles& files,
                     runtime::Run& run) {
  LockRequest request{
      .directory = files.directory,
      .name = files.pointerIn,
      .recordSize = kRecordSize,
      .access = FileAccess::kForUpdate,
      .mode = host::LockMode::kExclusive,
      .whileWaiting =
          [&] {
            // The waiting line is shown once a run, however often the run waits.
            if (!files.waitShown) {
              run.console().WriteLine("Conference " + runtime::Decimal(options.conference) +
                                      " is in use; waiting up to " +
                                      runtime::Decimal(kLockWaitMilliseconds / 1000) + " seconds.");
              files.waitShown = true;
            }
            run.console().ActOnBreak();
          },
      .holdOffWriters = true,
      .since = files.firstTry,
  };
  LockOutcome outcome = LockOutcome::kNotOpened;
  host::DosError openError = host::kDone;
  run.Guard(OpenLocked(run.files(), run.clock(), request, files.pointer, files.pointerLock, outcome,
                       openError),
            GuardedOperation::kLockPointerFile);
  if (outcome == LockOutcome::kNotOpened) {
    RefuseUnopenedPointerFile(files, run);
  }
  if (outcome == LockOutcome::kInUse) {
    run.console().BellLine();
    run.console().WriteLine("Error: Conference in use - " + runtime::Decimal(options.conference));
    run.console().WriteLine();
    run.End(runtime::ExitStatus::kConferenceInUse);
  }
}

// The work file beside the pointer file, new or emptied, and locked: once it is the pointer
// file, the lock is already on it.
void CreateWorkFile(ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();
  run.Guard(fs.CreateLike(files.directory, files.workIn, files.pointer, files.work),
            GuardedOperation::kCreateWorkFile);
  bool taken = false;
  run.Guard(fs.TryLock(files.work, host::LockMode::kExclusive, files.workLock, taken),
            GuardedOperation::kLockWorkFile);
  if (!taken) {
    run.FatalFileStop(host::kAccessDenied, GuardedOperation::kLockWorkFile);
  }
}

// Another program changed the pointer file: the work file goes, the conference is let go for
// a moment (the other program may be another run's rotation, or a board node busy with it),
// and the run starts again from the lock.
void StartOver(const cmdline::RunOptions& options, ConferenceFiles& files, runtime::Run& run,
               int pass) {
  host::FileSystem& fs = run.files();
  RemoveWorkFile(files, run);
  if (files.pointer.IsOpen()) {
    static_cast<void>(fs.Close(files.pointer));
  }
  fs.Unlock(files.workLock);
  fs.Unlock(files.pointerLock);
  run.clock().Sleep(kPauseBeforePassingAgainMilliseconds * pass);
  run.console().ActOnBreak();
  OpenPointerFile(options, files, run);
  CreateWorkFile(files, run);
}

}  // namespace

BlockBuffer::BlockBuffer()
    : bytes_(static_cast<std::byte*>(::operator new[](kBlockBytes, std::align_val_t{4096}))) {}

void BlockBuffer::Release::operator()(std::byte* bytes) const {
  ::operator delete[](bytes, std::align_val_t{4096});
}

ConferenceFiles OpenConferenceFiles(const cmdline::RunOptions& options, runtime::Run& run) {
  ConferenceFiles files;
  // 1-4. The conference locked and its existing pointer file open, or the refusal.
  files.stem = BuildConferenceStem(options.conference);
  files.pointerName = ConferenceFileName(options.mainDirectory, files.stem, kPointerExtension);
  files.workName = ConferenceFileName(options.mainDirectory, files.stem, kWorkExtension);
  files.backupName = ConferenceFileName(options.mainDirectory, files.stem, kBackupExtension);
  // The directory is found once, and the three names within it: nothing done to the path
  // later sends an operation of the run elsewhere. New names take the pointer file's case.
  host::FileSystem& fs = run.files();
  DosPath pointerPath = SplitDosName(files.pointerName);
  if (fs.OpenDirectory(pointerPath.directory, files.directory) != host::kDone) {
    RefuseUnopenedPointerFile(files, run);
  }
  files.pointerIn = fs.NameIn(files.directory, pointerPath.leaf, {});
  // A root run in a board's directory works with the board's rights from here on.
  if (fs.ActAsOwner(files.directory, files.pointerIn) != host::kDone) {
    RefuseUnopenedPointerFile(files, run);
  }
  files.workIn = fs.NameIn(files.directory, SplitDosName(files.workName).leaf, files.pointerIn);
  std::string backupLeaf = SplitDosName(files.backupName).leaf;
  files.backupStored = fs.NameIn(files.directory, backupLeaf, files.pointerIn);
  files.backupIn = host::SpellLike(backupLeaf, files.pointerIn);
  files.firstTry = run.clock().Milliseconds();
  OpenPointerFile(options, files, run);
  // 5-6. The work file beside it, new or emptied.
  CreateWorkFile(files, run);
  return files;
}

void UpdatePass(const cmdline::RunOptions& options, ConferenceFiles& files, runtime::Run& run) {
  for (;;) {
    // 1. A pass again, over the pointer file as another program left it, while the run may.
    if (files.passes > 0) {
      if (files.passes == kMostPasses ||
          run.clock().Milliseconds() - files.firstTry >= kLockWaitMilliseconds) {
        RefuseChangedPointerFile(files, run);
      }
      StartOver(options, files, run, files.passes);
    }
    ++files.passes;
    // 2. From here on, a change by another program shows.
    run.Guard(run.files().Watch(files.pointerLock), GuardedOperation::kWatchPointerFile);
    // 3. The records copied, with the flag changed.
    std::uint64_t wholeBytes = 0;
    PassEnd end = PassOnce(options, files, run, wholeBytes);
    if (end == PassEnd::kChanged) {
      continue;
    }
    // 4. A pass that ends the run counts only if nobody touched the file meanwhile; one that
    // completes is looked at once more just before the rotation publishes it.
    if (end == PassEnd::kPartialRecord || end == PassEnd::kMessageMissing) {
      if (!PointerFileUnchanged(files, run)) {
        continue;
      }
      if (end == PassEnd::kMessageMissing) {
        RefuseMissingMessage(options, files, run);
      }
      // A clone holds the partial record too; the work file keeps the whole records only.
      if (files.workCloned) {
        run.Guard(run.files().Truncate(files.work, wholeBytes), GuardedOperation::kCutWorkFile);
      }
      run.FatalFileStop(host::kShortRead, GuardedOperation::kReadRecords);
    }
    // 5. The new records reach stable storage before anything can publish them.
    GuardWorkFileWrite(files, run, run.files().Sync(files.work), GuardedOperation::kSyncWorkFile);
    return;
  }
}

bool PointerFileUnchanged(ConferenceFiles& files, runtime::Run& run) {
  bool unchanged = false;
  run.Guard(run.files().Unchanged(files.pointerLock, unchanged),
            GuardedOperation::kCheckPointerFile);
  bool leads = false;
  if (unchanged) {
    run.Guard(run.files().LeadsTo(files.directory, files.pointerIn, files.pointerLock, leads),
              GuardedOperation::kCheckPointerFile);
  }
  return unchanged && leads;
}

}  // namespace msgbase
