#include "msgbase/update_pass.h"

#include <vector>

#include "msgbase/pointer_record.h"

namespace msgbase {
namespace {

using runtime::GuardedOperation;

// Reads the pointer file in blocks of whole records and writes blocks to the work file.
// Every failure stops the run; a partial record at the end of the file stops it with 100
// once every whole record before it has been written.
class RecordStream {
 public:
  RecordStream(runtime::Run& run, ConferenceFiles& files)
      : run_(run), files_(files), buffer_(kBlockRecords * kRecordSize) {}

  // The next block of whole records; empty at the end of the pointer file.
  std::span<std::byte> NextBlock() {
    if (partialRecordRead_) {
      run_.FatalFileStop(host::kShortRead, GuardedOperation::kReadRecords);
    }
    bool atEnd = false;
    run_.Guard(run_.files().AtEnd(files_.pointer, atEnd), GuardedOperation::kEndOfFileTest);
    if (atEnd) {
      return {};
    }
    std::size_t got = 0;
    run_.Guard(run_.files().Read(files_.pointer, buffer_, got), GuardedOperation::kReadRecords);
    std::size_t whole = got - got % kRecordSize;
    if (whole != got || got == 0) {
      partialRecordRead_ = true;
      if (whole == 0) {
        run_.FatalFileStop(host::kShortRead, GuardedOperation::kReadRecords);
      }
    }
    return std::span(buffer_).first(whole);
  }

  void Write(std::span<const std::byte> records) {
    run_.Guard(run_.files().Write(files_.work, records), GuardedOperation::kWriteRecords);
  }

 private:
  runtime::Run& run_;
  ConferenceFiles& files_;
  std::vector<std::byte> buffer_;
  bool partialRecordRead_ = false;
};

void UpdateEveryRecord(RecordStream& stream, std::size_t flag, std::int16_t status) {
  for (auto block = stream.NextBlock(); !block.empty(); block = stream.NextBlock()) {
    ApplyFlagChangeToBlock(block, flag, status);
    stream.Write(block);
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
      stream.Write(block);
      return true;
    }
    stream.Write(block);
  }
  return false;
}

void CopyRemaining(RecordStream& stream) {
  for (auto block = stream.NextBlock(); !block.empty(); block = stream.NextBlock()) {
    stream.Write(block);
  }
}

// No record carries the message number: say so and take the work file away. The pointer file
// and the backup are as they were.
[[noreturn]] void RefuseMissingMessage(const cmdline::RunOptions& options, ConferenceFiles& files,
                                       runtime::Run& run) {
  run.console().BellLine();
  run.console().WriteLine("Error: Message number not found - " + runtime::Decimal(options.message));
  run.console().WriteLine();
  // A work file that cannot be removed is harmless: the next run empties it.
  static_cast<void>(run.files().Close(files.work));
  static_cast<void>(run.files().Delete(files.workName));
  run.End(runtime::ExitStatus::kMessageNotFound);
}

}  // namespace

ConferenceFiles OpenConferenceFiles(const cmdline::RunOptions& options, runtime::Run& run) {
  ConferenceFiles files;
  // 1-4. The existing pointer file, opened for reading and writing, or the refusal.
  files.stem = BuildConferenceStem(options.conference);
  files.pointerName = ConferenceFileName(options.mainDirectory, files.stem, kPointerExtension);
  if (run.files().OpenExisting(files.pointerName, kRecordSize, files.pointer) != host::kDone) {
    run.console().BellLine();
    run.console().WriteLine("Error: Unable to open conference pointer file - " + files.pointerName);
    run.console().WriteLine();
    run.End(runtime::ExitStatus::kPointerFileNotOpened);
  }
  // 5-6. The work file beside it, new or emptied.
  files.workName = ConferenceFileName(options.mainDirectory, files.stem, kWorkExtension);
  run.Guard(run.files().CreateLike(files.workName, files.pointer, files.work),
            GuardedOperation::kCreateWorkFile);
  return files;
}

void UpdatePass(const cmdline::RunOptions& options, ConferenceFiles& files, runtime::Run& run) {
  // The options passed their tests, so the letter always selects a field.
  std::size_t flag = FlagFieldOffset(options.flagLetter).value_or(kPrivateFlagOffset);
  RecordStream stream(run, files);
  if (options.message == 0) {
    UpdateEveryRecord(stream, flag, options.status);
    return;
  }
  if (!SkipToMessage(stream, options.message, flag, options.status)) {
    RefuseMissingMessage(options, files, run);
  }
  CopyRemaining(stream);
}

}  // namespace msgbase
