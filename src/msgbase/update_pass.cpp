// The update transaction's pass over the pointer file, and the pass again when another program
// changed it: the records that differ from the work file are all it writes.
#include "msgbase/update_transaction.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "msgbase/block_buffer.h"
#include "msgbase/conference_lock.h"
#include "msgbase/holes.h"
#include "msgbase/open_files.h"
#include "msgbase/pointer_record.h"
#include "msgbase/watch.h"

namespace msgbase {

using runtime::GuardedOperation;

// How a pass over the pointer file ended.
enum class UpdateTransaction::PassEnd {
  kComplete,        // every record reached the work file
  kMessageMissing,  // every record reached it, and none carries the message number
  kPartialRecord,   // every whole record reached it, and a partial one ends the file
  kChanged,         // another program wrote into the pointer file meanwhile: pass again
};

// A write of the work file that fails stops the run. One that found the volume full takes
// the work file away first: a partial copy must not keep the board's volume full.
void UpdateTransaction::GuardWorkFileWrite(host::DosError error, GuardedOperation operation) {
  if (error == host::kShortWrite) {
    RemoveWorkFile();
  }
  run_.Guard(error, operation);
}

// Reads the pointer file in blocks of whole records and writes blocks to the work file, whose
// write-back to the disk starts as each block is written, so that the flush at the end of the
// pass is short. Every failure stops the run. The stream ends early, with nothing more read,
// at a partial record. When another program writes into the pointer file meanwhile, the
// stream goes on all the same: a pass again then puts right whatever it changed.
class UpdateTransaction::RecordStream {
 public:
  RecordStream(UpdateTransaction& update, bool cloned, bool skipsHoles)
      : run_(update.run_),
        files_(update),
        cloned_(cloned),
        sharesBlocks_(!cloned && update.run_.files().Can().clones != nullptr),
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
    run_.Guard(run_.files().SizeOf(files_.pointer_, size), GuardedOperation::kEndOfFileTest);
    files_.own_.Reserve(size / kRecordSize);
    std::size_t records = wholeBytes_ == 0 ? kFirstBlockRecords : kBlockRecords;
    if (skipsHoles_ && wholeBytes_ < size) {
      records = std::min(records, SkipHole(size));
    }
    if (wholeBytes_ >= size) {
      return {};
    }
    std::size_t got = 0;
    run_.Guard(run_.files().ReadAt(files_.pointer_, wholeBytes_,
                                   buffer_.bytes().first(records * kRecordSize), got),
               GuardedOperation::kReadRecords);
    if (!changed_) {
      bool unchanged = false;
      run_.Guard(files_.pointerWatch_.Unchanged(unchanged), GuardedOperation::kCheckPointerFile);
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
    files_.own_.Put(blockStart_ / kRecordSize, block);
    if (!changed && sharesBlocks_) {
      bool shared = false;
      sharesBlocks_ =
          run_.files().Can().clones->AppendClone(files_.pointer_, blockStart_, block.size(),
                                                 files_.work_, shared) == host::kDone &&
          shared;
      if (sharesBlocks_) {
        return;
      }
    }
    files_.GuardWorkFileWrite(run_.files().WriteAt(files_.work_, blockStart_, block),
                              GuardedOperation::kWriteRecords);
    static_cast<void>(run_.files().Sync(files_.work_, host::SyncMode::kStart));
  }

  // The block last read goes to the work file as it must stand there. A clone of the pointer
  // file holds it already, unless a record in it changed: then the whole block is written, not
  // the record alone, so that a file changed one message at a time, run after run, keeps about
  // one extent a block instead of gathering one for every record ever written.
  // Past a hole the work file is written at the block's place, leaving the hole unwritten.
  void Put(std::span<const std::byte> block, bool changed) {
    files_.own_.Put(blockStart_ / kRecordSize, block);
    if (!cloned_) {
      host::FileSystem& fs = run_.files();
      files_.GuardWorkFileWrite(fs.WriteAt(files_.work_, blockStart_, block),
                                GuardedOperation::kWriteRecords);
      static_cast<void>(fs.Sync(files_.work_, host::SyncMode::kStart));
      writtenBytes_ = blockStart_ + block.size();
    } else if (changed) {
      files_.GuardWorkFileWrite(run_.files().WriteAt(files_.work_, blockStart_, block),
                                GuardedOperation::kWriteRecords);
    }
  }

  // The rest of the pointer file is already in a clone, as it stands: only its size is
  // needed, for the partial record that may end it.
  void SkipRest() {
    std::uint64_t size = 0;
    run_.Guard(run_.files().SizeOf(files_.pointer_, size), GuardedOperation::kEndOfFileTest);
    wholeBytes_ = size - size % kRecordSize;
    partialRecordRead_ = size % kRecordSize != 0;
  }

  // A written work file that the records of a hole end holds them as a hole too: it is
  // lengthened to the whole records read, without writing them.
  void EndWorkFile() {
    if (!cloned_ && writtenBytes_ < wholeBytes_) {
      run_.Guard(run_.files().Truncate(files_.work_, wholeBytes_), GuardedOperation::kCutWorkFile);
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
    DataAhead ahead =
        FindDataAhead(run_.files().Can().holes, {&files_.pointer_}, wholeBytes_, size);
    if (ahead.start > wholeBytes_) {
      files_.own_.PutZeros(wholeBytes_ / kRecordSize, (ahead.start - wholeBytes_) / kRecordSize);
      wholeBytes_ = ahead.start;
    }
    std::uint64_t dataRecords = RecordsUpTo(ahead.end, wholeBytes_);
    return dataRecords == host::kNoData ? kBlockRecords : static_cast<std::size_t>(dataRecords);
  }

  runtime::Run& run_;
  UpdateTransaction& files_;
  bool cloned_;        // the work file is a clone of the whole pointer file
  bool sharesBlocks_;  // an unchanged block may yet be shared rather than written
  bool skipsHoles_;    // the records in the pointer file's holes are passed over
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
namespace {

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

}  // namespace

void UpdateTransaction::UpdateEveryRecord(RecordStream& stream, std::size_t flag) {
  bool met = false;
  for (auto block = stream.NextBlock(); !block.empty(); block = stream.NextBlock()) {
    stream.Append(block, ChangeBlock(options_, flag, block, met));
  }
}

// Copies blocks until the one that holds the first record carrying the message number,
// changes that record, and writes its block. Returns whether the record was met.
bool UpdateTransaction::SkipToMessage(RecordStream& stream, std::size_t flag) {
  bool met = false;
  for (auto block = stream.NextBlock(); !block.empty(); block = stream.NextBlock()) {
    stream.Put(block, ChangeBlock(options_, flag, block, met));
    if (met) {
      return true;
    }
  }
  return false;
}

void UpdateTransaction::CopyRemaining(RecordStream& stream) {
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
bool UpdateTransaction::CloneWorkFile() {
  host::Clones* clones = run_.files().Can().clones;
  if (options_.message == 0 || clones == nullptr) {
    return false;
  }
  bool cloned = false;
  if (clones->CloneInto(pointer_, work_, cloned) != host::kDone) {
    run_.Guard(run_.files().Truncate(work_, 0), GuardedOperation::kCutWorkFile);
    return false;
  }
  return cloned;
}

UpdateTransaction::PassEnd UpdateTransaction::PassOnce(std::uint64_t& wholeBytes) {
  // The options passed their tests, so the letter always selects a field.
  std::size_t flag = FlagFieldOffset(options_.flagLetter).value_or(kPrivateFlagOffset);
  workCloned_ = CloneWorkFile();
  own_.Clear();
  // For one message, the records in the pointer file's holes are all zeros and carry message
  // number 0, which is never a single message's: the pass skips them, and the work file holds
  // them as holes too. Every message changes them, and the pass writes each.
  RecordStream stream(*this, workCloned_, options_.message != 0);
  bool met = true;
  if (options_.message == 0) {
    UpdateEveryRecord(stream, flag);
  } else {
    met = SkipToMessage(stream, flag);
    if (met && stream.cloned() && !stream.partialRecordRead()) {
      stream.SkipRest();
    } else {
      CopyRemaining(stream);
    }
    stream.EndWorkFile();
  }
  wholeBytes = stream.wholeBytes();
  // A clone's records past those read were never the pass's to know: their groups are not
  // wholly known. (Those of a hole passed over are known as zeros.)
  own_.EndAt(wholeBytes / kRecordSize);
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
void UpdateTransaction::RefuseMissingMessage() {
  run_.console().BellLine();
  run_.console().WriteLine("Error: Message number not found - " +
                           runtime::Decimal(options_.message));
  run_.console().WriteLine();
  RemoveWorkFile();
  run_.End(runtime::ExitStatus::kMessageNotFound);
}

// Writes the records of `wanted` that differ from those the work file holds at `at` (`held`,
// as many as it has there), each run of them in one write, and whatever lies past them.
void UpdateTransaction::WriteWhatDiffers(std::uint64_t at, std::span<const std::byte> wanted,
                                         std::span<const std::byte> held) {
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
        run_.files().WriteAt(work_, at + first * kRecordSize,
                             wanted.subspan(first * kRecordSize, (last - first) * kRecordSize)),
        GuardedOperation::kWriteRecords);
    for (std::size_t record = first; record < last; ++record) {
      std::size_t offset = record * kRecordSize;
      auto put = wanted.subspan(offset).first<kRecordSize>();
      if (offset + kRecordSize <= held.size()) {
        own_.Replace(at / kRecordSize + record, held.subspan(offset).first<kRecordSize>(), put);
      } else {
        own_.Put(at / kRecordSize + record, put);
      }
    }
    first = last;
  }
}

// For one message, a pass again passes over the whole records, from `at`, that lie wholly in
// a hole of both the pointer file and the work file (or past the work file's end): zeros in
// both, and the target of no single message. Returns how many bytes the next block reads at
// most: no further than the record that holds the last byte of data in either file.
std::size_t UpdateTransaction::SkipCommonHole(std::uint64_t& at) {
  host::FileSystem& fs = run_.files();
  std::uint64_t size = 0;
  run_.Guard(fs.SizeOf(pointer_, size), GuardedOperation::kEndOfFileTest);
  if (at >= size) {
    return kBlockBytes;
  }
  DataAhead ahead = FindDataAhead(fs.Can().holes, {&pointer_, &work_}, at, size);
  at = ahead.start;
  std::uint64_t records = RecordsUpTo(ahead.end, at);
  if (records == host::kNoData) {
    return kBlockBytes;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(records, kBlockRecords)) * kRecordSize;
}

// A pass again over a work file that a pass has written: the pointer file is read as it now
// stands, each block changed as the pass changes it and compared with the work file, and only
// the records that differ are written (records the board appended or rewrote, and a record
// that the flag change now falls on or no longer falls on); a work file longer than the
// pointer file's whole records is cut to them. So the flush that follows is short, and a pass
// again fits between two writes of a busy board. It ends as soon as another program writes
// into the pointer file again.
UpdateTransaction::PassEnd UpdateTransaction::PassOverWhatDiffers(std::uint64_t& wholeBytes) {
  host::FileSystem& fs = run_.files();
  std::size_t flag = FlagFieldOffset(options_.flagLetter).value_or(kPrivateFlagOffset);
  std::uint64_t workSize = 0;
  run_.Guard(fs.SizeOf(work_, workSize), GuardedOperation::kReadWorkFile);
  BlockBuffer wanted;
  BlockBuffer held;
  bool met = false;
  bool partial = false;
  std::uint64_t at = 0;
  std::uint64_t workEnd = workSize;  // where the work file ends as the pass writes it
  for (;;) {
    std::size_t asked = (at == 0 ? kFirstBlockRecords : kBlockRecords) * kRecordSize;
    if (options_.message != 0) {
      asked = std::min(asked, SkipCommonHole(at));
    }
    std::size_t got = 0;
    run_.Guard(fs.ReadAt(pointer_, at, wanted.bytes().first(asked), got),
               GuardedOperation::kReadRecords);
    bool unchanged = false;
    run_.Guard(pointerWatch_.Unchanged(unchanged), GuardedOperation::kCheckPointerFile);
    if (!unchanged) {
      return PassEnd::kChanged;
    }
    std::size_t whole = got - got % kRecordSize;
    std::span<std::byte> block = wanted.bytes().first(whole);
    ChangeBlock(options_, flag, block, met);
    std::size_t heldBytes = 0;
    if (at < workSize) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(whole, workSize - at));
      run_.Guard(fs.ReadAt(work_, at, held.bytes().first(want), heldBytes),
                 GuardedOperation::kReadWorkFile);
    }
    WriteWhatDiffers(at, block, held.bytes().first(heldBytes));
    at += whole;
    workEnd = whole != 0 ? std::max(workEnd, at) : workEnd;
    partial = whole != got;
    if (partial || got < asked) {
      break;
    }
  }
  // Cut to the whole records, or lengthened by the hole that ends them.
  if (workEnd != at) {
    run_.Guard(fs.Truncate(work_, at), GuardedOperation::kCutWorkFile);
  }
  own_.EndAt(at / kRecordSize);
  wholeBytes = at;
  if (partial) {
    return PassEnd::kPartialRecord;
  }
  return options_.message == 0 || met ? PassEnd::kComplete : PassEnd::kMessageMissing;
}

namespace {

// The candidates of one group told apart by the run's own copy of its work file, `copy` (the
// records of the block that starts at record `first`, as the copy holds them): a record of the
// new file that is not the run's own there is a board's, and then the old file must still hold
// what the flag change made the run's own, else both files were written there and no pointer
// file can hold both. Past the run's own records, every record of the new file is a board's.
bool TellByOwnCopy(std::span<const std::byte> copy, std::uint64_t first, std::uint64_t ownRecords,
                   std::span<const OwnRecords::Candidate> candidates, std::vector<bool>& boards) {
  boards.assign(candidates.size(), false);
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const OwnRecords::Candidate& c = candidates[k];
    if (c.index >= ownRecords) {
      boards[k] = c.inNew.has_value();
      continue;
    }
    std::size_t at = static_cast<std::size_t>(c.index - first) * kRecordSize;
    if (at + kRecordSize > copy.size()) {
      return false;  // the copy is not the work file as the run left it
    }
    const std::byte* own = copy.data() + at;
    bool newWritten = !c.inNew || std::memcmp(c.inNew->data(), own, kRecordSize) != 0;
    bool oldWritten = !c.changedOld || std::memcmp(c.changedOld->data(), own, kRecordSize) != 0;
    if (newWritten && oldWritten) {
      return false;
    }
    boards[k] = newWritten;
  }
  return true;
}

}  // namespace

// Once the old records took the pointer name back from the new ones, which another program may
// have written meanwhile: the new file (under the work name again) is compared with the flag
// change made anew on the old one, and every record of it that a board wrote, told from the
// run's own by what the run knows it put there (own_records.h), is carried into the passes
// after. First no program may have the new file open for writing, within the run's one wait;
// one that writes it while it is read makes the run read it again. False where the run cannot
// tell: the new file then holds what a board may have written, and the caller keeps it.
bool UpdateTransaction::CarryBoardsRecords() {
  for (;;) {
    bool writerOpen = false;
    if (workWatch_.NoticeWriters(writerOpen) != host::kDone) {
      return false;
    }
    if (writerOpen) {
      if (WaitIsOver()) {
        return false;
      }
      run_.console().ActOnBreak();
      run_.clock().Sleep(kWriterRetryMilliseconds);
      continue;
    }
    if (workWatch_.Since() != host::kDone) {
      return false;
    }
    std::vector<CarriedRecord> before = carried_;
    bool told = TellBoardsRecords();
    workWatch_.Quiet();
    if (!told) {
      return false;
    }
    if (!workWatch_.WrittenSince(host::WatchLook::kFileOrWriters)) {
      return true;
    }
    carried_ = std::move(before);
    if (WaitIsOver()) {
      return false;
    }
  }
}

// Reads the new file under the work name and the old one under the pointer name, both checked
// by identity, block by block, and adds to the carried records each record that a board wrote
// into the new file; a record carried before at the same place gives way to it.
bool UpdateTransaction::TellBoardsRecords() {
  host::FileSystem& fs = run_.files();
  const host::Directory& in = names_.directory;
  host::File newFile;
  host::File oldFile;
  bool leads = false;
  auto close = [&] {
    static_cast<void>(fs.Close(newFile));
    static_cast<void>(fs.Close(oldFile));
  };
  if (fs.Open(in, names_.workIn, kRecordSize, host::Access::kForReading, newFile) != host::kDone) {
    return false;
  }
  if (fs.LeadsTo(in, names_.workIn, workWatch_.hold(), leads) != host::kDone || !leads ||
      fs.Open(in, names_.pointerIn, kRecordSize, host::Access::kForReading, oldFile) !=
          host::kDone ||
      fs.LeadsTo(in, names_.pointerIn, pointerWatch_.hold(), leads) != host::kDone || !leads) {
    close();
    return false;
  }
  std::size_t flag = FlagFieldOffset(options_.flagLetter).value_or(kPrivateFlagOffset);
  BlockBuffer oldBlock;
  BlockBuffer oldAsRead;  // the old block before the change: what a carried record stands over
  BlockBuffer newBlock;
  BlockBuffer copyBlock;
  bool met = false;
  std::vector<OwnRecords::Candidate> candidates;
  std::vector<bool> boards;
  for (std::uint64_t first = 0;; first += kBlockRecords) {
    std::size_t oldGot = 0;
    std::size_t newGot = 0;
    if (fs.ReadAt(oldFile, first * kRecordSize, oldBlock.bytes(), oldGot) != host::kDone ||
        fs.ReadAt(newFile, first * kRecordSize, newBlock.bytes(), newGot) != host::kDone) {
      close();
      return false;
    }
    std::span<std::byte> changedOld = oldBlock.bytes().first(oldGot - oldGot % kRecordSize);
    std::span<const std::byte> newRecords = newBlock.bytes().first(newGot - newGot % kRecordSize);
    std::memcpy(oldAsRead.bytes().data(), changedOld.data(), changedOld.size());
    ChangeBlock(options_, flag, changedOld, met);
    std::size_t records = std::max(changedOld.size(), newRecords.size()) / kRecordSize;
    bool copyRead = false;
    std::size_t copyGot = 0;
    for (std::size_t start = 0; start < records; start += OwnRecords::kGroupRecords) {
      std::size_t end = std::min(records, start + OwnRecords::kGroupRecords);
      candidates.clear();
      for (std::size_t i = start; i < end; ++i) {
        OwnRecords::Candidate c{
            .index = first + i, .inNew = std::nullopt, .changedOld = std::nullopt};
        std::size_t at = i * kRecordSize;
        if (at < newRecords.size()) {
          c.inNew = newRecords.subspan(at).first<kRecordSize>();
        }
        if (at < changedOld.size()) {
          c.changedOld = std::span<const std::byte>(changedOld).subspan(at).first<kRecordSize>();
        }
        if (!c.inNew || !c.changedOld ||
            std::memcmp(c.inNew->data(), c.changedOld->data(), kRecordSize) != 0) {
          candidates.push_back(c);
        }
      }
      if (candidates.empty()) {
        continue;
      }
      std::size_t newEnd = std::min(newRecords.size(), end * kRecordSize);
      std::span<const std::byte> groupNew =
          start * kRecordSize < newEnd
              ? newRecords.subspan(start * kRecordSize, newEnd - start * kRecordSize)
              : std::span<const std::byte>();
      bool told = false;
      if (ownCopy_.IsOpen()) {
        if (!copyRead) {
          copyRead =
              fs.ReadAt(ownCopy_, first * kRecordSize, copyBlock.bytes(), copyGot) == host::kDone;
          if (!copyRead) {
            close();
            return false;
          }
        }
        told = TellByOwnCopy(copyBlock.bytes().first(copyGot - copyGot % kRecordSize), first,
                             own_.records(), candidates, boards);
      } else {
        told = own_.Tell((first + start) / OwnRecords::kGroupRecords, groupNew, candidates, boards);
      }
      if (!told) {
        close();
        return false;
      }
      for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (!boards[k]) {
          continue;
        }
        const OwnRecords::Candidate& c = candidates[k];
        if (!c.inNew) {
          // A board cut the new file short, and the old one holds the record: no pointer
          // file holds both.
          close();
          return false;
        }
        CarriedRecord carried{.index = c.index, .board = {}, .under = std::nullopt};
        std::memcpy(carried.board.data(), c.inNew->data(), kRecordSize);
        if (c.changedOld && c.index < own_.records()) {
          // What the old file held there as the look read it, before the change: a write
          // into the old file since is a later one, and stands. (Past the run's own records,
          // a record is one a board added, after those another added to the old file.)
          std::array<std::byte, kRecordSize> under{};
          std::memcpy(under.data(), oldAsRead.bytes().data() + (c.index - first) * kRecordSize,
                      kRecordSize);
          carried.under = under;
        }
        std::erase_if(carried_, [&](const CarriedRecord& r) { return r.index == c.index; });
        carried_.push_back(carried);
      }
    }
    if (oldGot < kBlockBytes && newGot < kBlockBytes) {
      break;
    }
  }
  close();
  std::sort(carried_.begin(), carried_.end(),
            [](const CarriedRecord& a, const CarriedRecord& b) { return a.index < b.index; });
  return true;
}

// After a pass, the carried records go into the work file: each where the pointer file still
// holds what it held there when the record was found (a later write into the pointer file
// wins), and those a board added past the new file's end follow on from the pointer file's
// end, in order, so that the records another program added to the old file stay as well.
void UpdateTransaction::PutCarriedRecords(std::uint64_t wholeBytes) {
  host::FileSystem& fs = run_.files();
  std::uint64_t end = wholeBytes;
  std::array<std::byte, kRecordSize> now{};
  std::array<std::byte, kRecordSize> own{};
  for (const CarriedRecord& record : carried_) {
    std::uint64_t at = record.index * kRecordSize;
    if (record.under) {
      std::size_t got = 0;
      if (at + kRecordSize > wholeBytes) {
        continue;
      }
      run_.Guard(fs.ReadAt(pointer_, at, now, got), GuardedOperation::kReadRecords);
      if (got != kRecordSize || now != *record.under) {
        continue;
      }
      run_.Guard(fs.ReadAt(work_, at, own, got), GuardedOperation::kReadWorkFile);
      GuardWorkFileWrite(fs.WriteAt(work_, at, record.board), GuardedOperation::kWriteRecords);
      own_.Replace(record.index, own, record.board);
      continue;
    }
    GuardWorkFileWrite(fs.WriteAt(work_, end, record.board), GuardedOperation::kWriteRecords);
    own_.Put(end / kRecordSize, record.board);
    end += kRecordSize;
  }
}

// A run whose wait is over once it has carried records out of the new file ends 9 without a
// pass: the pointer file is never written, so the records stay in the work file for the
// sysop, as the new file left them there, or put into the pass's own work file at their
// places.
void UpdateTransaction::KeepCarriedRecords() {
  if (carried_.empty() || !work_.IsOpen()) {
    return;
  }
  for (const CarriedRecord& record : carried_) {
    static_cast<void>(run_.files().WriteAt(work_, record.index * kRecordSize, record.board));
  }
  static_cast<void>(run_.files().Sync(work_, host::SyncMode::kStable));
}

// The work file made anew, empty, for a pass from the start: a clone cannot be compared
// without reading the whole of both files, and is made again in a moment.
void UpdateTransaction::MakeWorkFileAgain() {
  static_cast<void>(run_.files().Close(work_));
  workWatch_.Stop();
  CreateWorkFile();
}

// Watches the pointer file for writers again, waiting while another program has it open for
// writing, within the run's one wait.
void UpdateTransaction::WatchWritersAgain() {
  std::int64_t since = run_.clock().Milliseconds();
  for (;;) {
    bool writerOpen = false;
    run_.Guard(pointerWatch_.NoticeWriters(writerOpen), GuardedOperation::kWatchPointerFile);
    if (!writerOpen) {
      return;
    }
    // A board's write takes a moment; one that keeps the file open for long holds the run
    // off as another run would, with the same line; the work file goes with the refusal.
    if (WaitIsOver()) {
      RemoveWorkFile();
      RefuseConferenceInUse(options_, run_);
    }
    if (run_.clock().Milliseconds() - since >= kWriterQuietMilliseconds) {
      WhileWaiting();
    }
    run_.console().ActOnBreak();
    run_.clock().Sleep(kWriterRetryMilliseconds);
  }
}

// Before a pass again: the pointer file open, under its name, and watched for writers again,
// with no other program holding it open for writing; within the run's one wait. Where the
// name leads to another file now (the board replaced it) or the rotation closed the files, the
// run starts over from the lock.
void UpdateTransaction::PrepareToPassAgain() {
  if (WaitIsOver()) {
    KeepCarriedRecords();
    RefuseChangedPointerFile(carried_.empty() ? WorkFileEnd::kRemove : WorkFileEnd::kKeep);
  }
  if (!pointer_.IsOpen() || !PointerFileStandsUnderItsName()) {
    StartOver();
    return;
  }
  WatchWritersAgain();
  if (workCloned_) {
    MakeWorkFileAgain();
  }
}

void UpdateTransaction::Pass() {
  for (;;) {
    // 1. A pass again, over the pointer file as another program left it, while the run may.
    if (passes_ > 0) {
      PrepareToPassAgain();
    }
    ++passes_;
    // A root run watched while it acts as the board tells its watcher, which allows the pass
    // its time.
    if (host::Supervision* watch = run_.files().Can().supervisor) {
      watch->TellPassing(pointer_);
    }
    // 2. From here on, a change by another program shows.
    run_.Guard(pointerWatch_.Since(), GuardedOperation::kWatchPointerFile);
    // 3. The records copied, with the flag changed: all of them into a new work file, or only
    // those that differ into one that a pass has written.
    // A pass from the start writes the whole file, and a write can wait on the disk for a long
    // while (the kernel holds back a writer while too much is still to be written), which
    // holds off the lease's signal until it returns: that pass goes without the watch for
    // writers, and a writer shows in what the pointer file holds. A pass again writes little
    // and keeps the watch.
    std::uint64_t wholeBytes = 0;
    if (workFresh_) {
      pointerWatch_.Quiet();
    }
    PassEnd end = workFresh_ ? PassOnce(wholeBytes) : PassOverWhatDiffers(wholeBytes);
    workFresh_ = false;
    if (end == PassEnd::kChanged) {
      continue;
    }
    // 4. A pass that ends the run counts only if nobody touched the file meanwhile.
    if (end == PassEnd::kPartialRecord || end == PassEnd::kMessageMissing) {
      if (!PointerFileUnchanged()) {
        continue;
      }
      if (end == PassEnd::kMessageMissing) {
        RefuseMissingMessage();
      }
      // A clone holds the partial record too; the work file keeps the whole records only.
      if (workCloned_) {
        run_.Guard(run_.files().Truncate(work_, wholeBytes), GuardedOperation::kCutWorkFile);
      }
      run_.FatalFileStop(host::kShortRead, GuardedOperation::kReadRecords);
    }
    if (!carried_.empty()) {
      PutCarriedRecords(wholeBytes);
    }
    // 5. The new records reach stable storage before anything can publish them. A flush holds
    // off the lease's signal until it returns, so the run stops watching for writers while it
    // flushes and no board's open waits on it; a write meanwhile shows in what the pointer file
    // holds. A pass that another program's write spoilt is made again, and writes little.
    if (!PointerFileUnchanged()) {
      continue;
    }
    pointerWatch_.Quiet();
    GuardWorkFileWrite(run_.files().Sync(work_, host::SyncMode::kStable),
                       GuardedOperation::kSyncWorkFile);
    WatchWritersAgain();
    if (!PointerFileUnchanged()) {
      continue;
    }
    KeepOwnCopy();
    return;
  }
}

// Once the pass is made and flushed, where the run does not know each record it put in its
// work file, and the file system can share extents: the work file cloned (its extents shared,
// not copied) into a file of the run's own that bears no name, so that after a give-back every
// record of the new file can be told from the run's own by comparing them. Nothing that stops
// the copy stops the run: it then tells them by what it knows, as without a copy.
void UpdateTransaction::KeepOwnCopy() {
  DropOwnCopy();
  host::Clones* clones = run_.files().Can().clones;
  if (clones == nullptr || own_.WhollyKnown()) {
    return;
  }
  bool made = false;
  if (clones->CloneUnnamed(names_.directory, work_, ownCopy_, made) != host::kDone || !made) {
    ownCopy_ = host::File{};
  }
}

void UpdateTransaction::DropOwnCopy() {
  if (ownCopy_.IsOpen()) {
    run_.files().Can().clones->DropUnnamed(ownCopy_);
  }
  ownCopy_ = host::File{};
}

}  // namespace msgbase
