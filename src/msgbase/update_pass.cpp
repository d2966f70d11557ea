// The update pass over the pointer file, and the pass again when another program changed it.
#include "msgbase/update_pass.h"

#include <optional>

#include "msgbase/block_buffer.h"
#include "msgbase/conference_lock.h"
#include "msgbase/open_files.h"
#include "msgbase/pointer_record.h"
#include "msgbase/watch.h"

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

}  // namespace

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

}  // namespace msgbase
