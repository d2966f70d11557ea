// The update pass over the pointer file, and the pass again when another program changed it:
// the records that differ from the work file are all it writes.
#include "msgbase/update_pass.h"

#include <algorithm>
#include <cstring>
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
  kChanged,         // another program wrote into the pointer file meanwhile: pass again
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

// Reads the pointer file in blocks of whole records and writes blocks to the work file, whose
// write-back to the disk starts as each block is written, so that the flush at the end of the
// pass is short. Every failure stops the run. The stream ends early, with nothing more read,
// at a partial record. When another program writes into the pointer file meanwhile, the
// stream goes on all the same: a pass again then puts right whatever it changed.
class RecordStream {
 public:
  RecordStream(runtime::Run& run, ConferenceFiles& files, bool cloned, bool skipsHoles)
      : run_(run),
        files_(files),
        cloned_(cloned),
        sharesBlocks_(!cloned),
        skipsHoles_(skipsHoles) {}

  // The next block of whole records; empty at the end of the pointer file, or of the stream.
  // A stream that skips holes passes over the records that lie wholly in one: they are all
  // zeros.
  std::span<std::byte> NextBlock() {
    if (partialRecordRead_) {
      return {};
    }
    // The pass reads at its own offset, whatever the file's position: a pass again over the
    // same open file starts from its first record.
    std::uint64_t size = 0;
    run_.Guard(run_.files().SizeOf(files_.pointer, size), GuardedOperation::kEndOfFileTest);
    std::size_t records = wholeBytes_ == 0 ? kFirstBlockRecords : kBlockRecords;
    if (skipsHoles_ && wholeBytes_ < size) {
      records = std::min(records, SkipHole(size));
    }
    if (wholeBytes_ >= size) {
      return {};
    }
    std::size_t got = 0;
    run_.Guard(run_.files().ReadAt(files_.pointer, wholeBytes_,
                                   buffer_.bytes().first(records * kRecordSize), got),
               GuardedOperation::kReadRecords);
    if (!changed_) {
      bool unchanged = false;
      run_.Guard(run_.files().Unchanged(files_.pointerLock, unchanged),
                 GuardedOperation::kCheckPointerFile);
      changed_ = !unchanged;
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
    run_.files().StartWriteBack(files_.work);
  }

  // The block last read goes to the work file as it must stand there. A clone of the pointer
  // file holds it already, unless a record in it changed: then the whole block is written, not
  // the record alone, so that a file changed one message at a time, run after run, keeps about
  // one extent a block instead of gathering one for every record ever written.
  // Past a hole the work file is written at the block's place, leaving the hole unwritten.
  void Put(std::span<const std::byte> block, bool changed) {
    if (!cloned_) {
      host::FileSystem& fs = run_.files();
      GuardWorkFileWrite(
          files_, run_,
          holeSkipped_ ? fs.WriteAt(files_.work, blockStart_, block) : fs.Write(files_.work, block),
          GuardedOperation::kWriteRecords);
      fs.StartWriteBack(files_.work);
      writtenBytes_ = blockStart_ + block.size();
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

  // A written work file that the records of a hole end holds them as a hole too: it is
  // lengthened to the whole records read, without writing them.
  void EndWorkFile() {
    if (!cloned_ && writtenBytes_ < wholeBytes_) {
      run_.Guard(run_.files().Truncate(files_.work, wholeBytes_), GuardedOperation::kCutWorkFile);
      writtenBytes_ = wholeBytes_;
    }
  }

  bool cloned() const { return cloned_; }
  bool changed() const { return changed_; }
  bool partialRecordRead() const { return partialRecordRead_; }
  // The bytes of the whole records read.
  std::uint64_t wholeBytes() const { return wholeBytes_; }

 private:
  // Passes over the whole records, from the stream's place, that lie wholly in a hole of the
  // pointer file: a record only partly in one holds data and is read, as is the partial record
  // that may end the file. Returns how many records the next block reads at most: no further
  // than the record that holds the data's last byte, so that a file of many holes is read no
  // more than its data.
  std::size_t SkipHole(std::uint64_t size) {
    std::uint64_t dataStart = 0;
    std::uint64_t dataEnd = 0;
    run_.files().FindData(files_.pointer, wholeBytes_, dataStart, dataEnd);
    std::uint64_t firstData = std::min(dataStart, size);
    std::uint64_t holeEnd = firstData - firstData % kRecordSize;
    if (holeEnd > wholeBytes_) {
      wholeBytes_ = holeEnd;
      holeSkipped_ = true;
    }
    if (dataEnd >= size) {
      return kBlockRecords;
    }
    std::uint64_t dataRecords = (dataEnd - wholeBytes_ + kRecordSize - 1) / kRecordSize;
    return static_cast<std::size_t>(std::max<std::uint64_t>(dataRecords, 1));
  }

  runtime::Run& run_;
  ConferenceFiles& files_;
  bool cloned_;        // the work file is a clone of the whole pointer file
  bool sharesBlocks_;  // an unchanged block may yet be shared rather than written
  bool skipsHoles_;    // the records in the pointer file's holes are passed over
  bool holeSkipped_ = false;
  BlockBuffer buffer_;
  std::uint64_t blockStart_ = 0;
  std::uint64_t wholeBytes_ = 0;
  std::uint64_t writtenBytes_ = 0;  // the work file's bytes written, when it is no clone
  bool partialRecordRead_ = false;
  bool changed_ = false;
};

// The flag change the pass makes, on the records of one block in file order: every record, or
// the first record of the file that carries the message number (`met` says whether an earlier
// block held it). Returns whether a record changed.
bool ChangeBlock(const cmdline::RunOptions& options, std::size_t flag, std::span<std::byte> block,
                 bool& met) {
  if (options.message == 0) {
    return ApplyFlagChangeToBlock(block, flag, options.status);
  }
  if (met) {
    return false;
  }
  std::optional<std::size_t> index = FindMessage(block, options.message);
  if (!index) {
    return false;
  }
  met = true;
  ApplyFlagChange(MessagePointerRecord(block.subspan(*index * kRecordSize).first<kRecordSize>()),
                  flag, options.status);
  return true;
}

void UpdateEveryRecord(RecordStream& stream, const cmdline::RunOptions& options, std::size_t flag) {
  bool met = false;
  for (auto block = stream.NextBlock(); !block.empty(); block = stream.NextBlock()) {
    stream.Append(block, ChangeBlock(options, flag, block, met));
  }
}

// Copies blocks until the one that holds the first record carrying the message number,
// changes that record, and writes its block. Returns whether the record was met.
bool SkipToMessage(RecordStream& stream, const cmdline::RunOptions& options, std::size_t flag) {
  bool met = false;
  for (auto block = stream.NextBlock(); !block.empty(); block = stream.NextBlock()) {
    stream.Put(block, ChangeBlock(options, flag, block, met));
    if (met) {
      return true;
    }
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
  // For one message, the records in the pointer file's holes are all zeros and carry message
  // number 0, which is never a single message's: the pass skips them, and the work file holds
  // them as holes too. Every message changes them, and the pass writes each.
  RecordStream stream(run, files, files.workCloned, options.message != 0);
  bool met = true;
  if (options.message == 0) {
    UpdateEveryRecord(stream, options, flag);
  } else {
    met = SkipToMessage(stream, options, flag);
    if (met && stream.cloned() && !stream.partialRecordRead()) {
      stream.SkipRest();
    } else {
      CopyRemaining(stream);
    }
    stream.EndWorkFile();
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

// Writes the records of `wanted` that differ from those the work file holds at `at` (`held`,
// as many as it has there), each run of them in one write, and whatever lies past them.
void WriteWhatDiffers(ConferenceFiles& files, runtime::Run& run, std::uint64_t at,
                      std::span<const std::byte> wanted, std::span<const std::byte> held) {
  std::size_t records = wanted.size() / kRecordSize;
  std::size_t first = 0;
  while (first < records) {
    auto same = [&](std::size_t record) {
      std::size_t offset = record * kRecordSize;
      return offset + kRecordSize <= held.size() &&
             std::memcmp(wanted.data() + offset, held.data() + offset, kRecordSize) == 0;
    };
    if (same(first)) {
      ++first;
      continue;
    }
    std::size_t last = first + 1;
    while (last < records && !same(last)) {
      ++last;
    }
    GuardWorkFileWrite(
        files, run,
        run.files().WriteAt(files.work, at + first * kRecordSize,
                            wanted.subspan(first * kRecordSize, (last - first) * kRecordSize)),
        GuardedOperation::kWriteRecords);
    first = last;
  }
}

// For one message, a pass again passes over the whole records, from `at`, that lie wholly in
// a hole of both the pointer file and the work file (or past the work file's end): zeros in
// both, and the target of no single message. Returns how many bytes the next block reads at
// most: no further than the record that holds the last byte of data in either file.
std::size_t SkipCommonHole(ConferenceFiles& files, runtime::Run& run, std::uint64_t& at) {
  host::FileSystem& fs = run.files();
  std::uint64_t size = 0;
  run.Guard(fs.SizeOf(files.pointer, size), GuardedOperation::kEndOfFileTest);
  if (at >= size) {
    return kBlockBytes;
  }
  std::uint64_t pointerStart = 0;
  std::uint64_t pointerEnd = 0;
  std::uint64_t workStart = 0;
  std::uint64_t workEnd = 0;
  fs.FindData(files.pointer, at, pointerStart, pointerEnd);
  fs.FindData(files.work, at, workStart, workEnd);
  std::uint64_t firstData = std::min({pointerStart, workStart, size});
  at = std::max(at, firstData - firstData % kRecordSize);
  std::uint64_t dataEnd = std::min(pointerEnd, workEnd);
  if (dataEnd >= size) {
    return kBlockBytes;
  }
  std::uint64_t records =
      std::max<std::uint64_t>((dataEnd - at + kRecordSize - 1) / kRecordSize, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(records, kBlockRecords)) * kRecordSize;
}

// A pass again over a work file that a pass has written: the pointer file is read as it now
// stands, each block changed as the pass changes it and compared with the work file, and only
// the records that differ are written (records the board appended or rewrote, and a record
// that the flag change now falls on or no longer falls on); a work file longer than the
// pointer file's whole records is cut to them. So the flush that follows is short, and a pass
// again fits between two writes of a busy board. It ends as soon as another program writes
// into the pointer file again.
PassEnd PassOverWhatDiffers(const cmdline::RunOptions& options, ConferenceFiles& files,
                            runtime::Run& run, std::uint64_t& wholeBytes) {
  host::FileSystem& fs = run.files();
  std::size_t flag = FlagFieldOffset(options.flagLetter).value_or(kPrivateFlagOffset);
  std::uint64_t workSize = 0;
  run.Guard(fs.SizeOf(files.work, workSize), GuardedOperation::kReadWorkFile);
  BlockBuffer wanted;
  BlockBuffer held;
  bool met = false;
  bool partial = false;
  std::uint64_t at = 0;
  std::uint64_t workEnd = workSize;  // where the work file ends as the pass writes it
  for (;;) {
    std::size_t asked = (at == 0 ? kFirstBlockRecords : kBlockRecords) * kRecordSize;
    if (options.message != 0) {
      asked = std::min(asked, SkipCommonHole(files, run, at));
    }
    std::size_t got = 0;
    run.Guard(fs.ReadAt(files.pointer, at, wanted.bytes().first(asked), got),
              GuardedOperation::kReadRecords);
    bool unchanged = false;
    run.Guard(fs.Unchanged(files.pointerLock, unchanged), GuardedOperation::kCheckPointerFile);
    if (!unchanged) {
      return PassEnd::kChanged;
    }
    std::size_t whole = got - got % kRecordSize;
    std::span<std::byte> block = wanted.bytes().first(whole);
    ChangeBlock(options, flag, block, met);
    std::size_t heldBytes = 0;
    if (at < workSize) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(whole, workSize - at));
      run.Guard(fs.ReadAt(files.work, at, held.bytes().first(want), heldBytes),
                GuardedOperation::kReadWorkFile);
    }
    WriteWhatDiffers(files, run, at, block, held.bytes().first(heldBytes));
    at += whole;
    workEnd = whole != 0 ? std::max(workEnd, at) : workEnd;
    partial = whole != got;
    if (partial || got < asked) {
      break;
    }
  }
  // Cut to the whole records, or lengthened by the hole that ends them.
  if (workEnd != at) {
    run.Guard(fs.Truncate(files.work, at), GuardedOperation::kCutWorkFile);
  }
  wholeBytes = at;
  if (partial) {
    return PassEnd::kPartialRecord;
  }
  return options.message == 0 || met ? PassEnd::kComplete : PassEnd::kMessageMissing;
}

// The work file made anew, empty, for a pass from the start: a clone cannot be compared
// without reading the whole of both files, and is made again in a moment.
void MakeWorkFileAgain(ConferenceFiles& files, runtime::Run& run) {
  static_cast<void>(run.files().Close(files.work));
  run.files().Unlock(files.workLock);
  CreateWorkFile(files, run);
}

// Watches the pointer file for writers again, waiting while another program has it open for
// writing, within the run's one wait.
void WatchWritersAgain(const cmdline::RunOptions& options, ConferenceFiles& files,
                       runtime::Run& run) {
  std::int64_t since = run.clock().Milliseconds();
  for (;;) {
    bool writerOpen = false;
    run.Guard(run.files().WatchWriters(files.pointerLock, writerOpen),
              GuardedOperation::kWatchPointerFile);
    if (!writerOpen) {
      return;
    }
    // A board's write takes a moment; one that keeps the file open for long holds the run
    // off as another run would, with the same line; the work file goes with the refusal.
    if (WaitIsOver(files, run)) {
      RemoveWorkFile(files, run);
      RefuseConferenceInUse(options, run);
    }
    if (run.clock().Milliseconds() - since >= kWriterQuietMilliseconds) {
      WhileWaiting(options, files, run);
    }
    run.console().ActOnBreak();
    run.clock().Sleep(kWriterRetryMilliseconds);
  }
}

// Before a pass again: the pointer file open, under its name, and watched for writers again,
// with no other program holding it open for writing; within the run's one wait. Where the
// name leads to another file now (the board replaced it) or the rotation closed the files, the
// run starts over from the lock.
void PrepareToPassAgain(const cmdline::RunOptions& options, ConferenceFiles& files,
                        runtime::Run& run) {
  if (WaitIsOver(files, run)) {
    RefuseChangedPointerFile(files, run);
  }
  if (!files.pointer.IsOpen() || !PointerFileStandsUnderItsName(files, run)) {
    StartOver(options, files, run);
    return;
  }
  WatchWritersAgain(options, files, run);
  if (files.workCloned) {
    MakeWorkFileAgain(files, run);
  }
}

}  // namespace

void UpdatePass(const cmdline::RunOptions& options, ConferenceFiles& files, runtime::Run& run) {
  for (;;) {
    // 1. A pass again, over the pointer file as another program left it, while the run may.
    if (files.passes > 0) {
      PrepareToPassAgain(options, files, run);
    }
    ++files.passes;
    // A root run watched while it acts as the board tells its watcher, which allows the pass
    // its time.
    if (host::Supervision* watch = run.files().Supervisor()) {
      watch->TellPassing(files.pointer);
    }
    // 2. From here on, a change by another program shows.
    run.Guard(run.files().Watch(files.pointerLock), GuardedOperation::kWatchPointerFile);
    // 3. The records copied, with the flag changed: all of them into a new work file, or only
    // those that differ into one that a pass has written.
    // A pass from the start writes the whole file, and a write can wait on the disk for a long
    // while (the kernel holds back a writer while too much is still to be written), which
    // holds off the lease's signal until it returns: that pass goes without the watch for
    // writers, and a writer shows in what the pointer file holds. A pass again writes little
    // and keeps the watch.
    std::uint64_t wholeBytes = 0;
    if (files.workFresh) {
      run.files().PauseWatchingWriters(files.pointerLock);
    }
    PassEnd end = files.workFresh ? PassOnce(options, files, run, wholeBytes)
                                  : PassOverWhatDiffers(options, files, run, wholeBytes);
    files.workFresh = false;
    if (end == PassEnd::kChanged) {
      continue;
    }
    // 4. A pass that ends the run counts only if nobody touched the file meanwhile.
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
    // 5. The new records reach stable storage before anything can publish them. A flush holds
    // off the lease's signal until it returns, so the run stops watching for writers while it
    // flushes and no board's open waits on it; a write meanwhile shows in what the pointer file
    // holds. A pass that another program's write spoilt is made again, and writes little.
    if (!PointerFileUnchanged(files, run)) {
      continue;
    }
    run.files().PauseWatchingWriters(files.pointerLock);
    GuardWorkFileWrite(files, run, run.files().Sync(files.work), GuardedOperation::kSyncWorkFile);
    WatchWritersAgain(options, files, run);
    if (!PointerFileUnchanged(files, run)) {
      continue;
    }
    return;
  }
}

}  // namespace msgbase
