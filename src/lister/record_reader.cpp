// The block reader of a conference's files and the opening of each under its lock.
#include "lister/record_reader.h"

#include <algorithm>
#include <utility>

#include "lister/describe.h"
#include "msgbase/conference_lock.h"

namespace lister {

using msgbase::kRecordSize;

RecordReader::RecordReader(host::FileSystem& files, host::File file)
    : files_(files), file_(std::move(file)) {}

RecordReader::~RecordReader() {
  static_cast<void>(files_.Close(file_));
}

bool RecordReader::Sized() {
  if (ended_) {
    return false;
  }
  if (!size_) {
    std::uint64_t size = 0;
    error_ = files_.SizeOf(file_, size);
    size_ = size;
    if (error_ != host::kDone) {
      ended_ = true;
      return false;
    }
  }
  return true;
}

std::span<std::byte> RecordReader::Next(std::optional<std::uint64_t> mostRecords) {
  if (!Sized()) {
    return {};
  }
  // To the end of the record that holds the last byte of the data SkipHole found, or as far
  // as the caller says.
  std::uint64_t left = *size_ - offset_;
  std::uint64_t most = std::max<std::uint64_t>(mostRecords.value_or(DataRecords()), 1);
  dataEnd_ = host::kNoData;
  if (most < left / kRecordSize) {
    left = most * kRecordSize;
  }
  std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.bytes().size(), left));
  std::size_t got = 0;
  error_ =
      want == 0 ? host::kDone : files_.ReadAt(file_, offset_, buffer_.bytes().first(want), got);
  offset_ += got;
  if (error_ != host::kDone || got < want || offset_ >= *size_) {
    ended_ = true;
  }
  if (error_ != host::kDone) {
    return {};
  }
  partialBytes_ = got % kRecordSize;
  return buffer_.bytes().first(got - partialBytes_);
}

std::uint64_t RecordReader::HoleAhead() {
  if (!Sized() || offset_ >= *size_) {
    return 0;
  }
  std::uint64_t dataStart = 0;
  files_.FindData(file_, offset_, dataStart, dataEnd_);
  std::uint64_t firstData = std::max(offset_, std::min(dataStart, *size_));
  return (firstData - offset_) / kRecordSize;
}

std::uint64_t RecordReader::DataRecords() const {
  if (dataEnd_ == host::kNoData || !size_ || dataEnd_ >= *size_) {
    return host::kNoData;
  }
  return (dataEnd_ - offset_ + kRecordSize - 1) / kRecordSize;
}

void RecordReader::SkipRecords(std::uint64_t records) {
  offset_ += records * kRecordSize;
  if (size_ && offset_ >= *size_) {
    ended_ = true;
  }
}

std::uint64_t RecordReader::SkipHole() {
  std::uint64_t records = HoleAhead();
  SkipRecords(records);
  return records;
}

msgbase::MessagePointerRecord RecordIn(std::span<std::byte> block, std::size_t index) {
  return msgbase::MessagePointerRecord(block.subspan(index * kRecordSize).first<kRecordSize>());
}

std::optional<host::File> OpenConferenceFile(const ListOptions& options, std::string_view extension,
                                             host::FileSystem& files, host::Clock& clock,
                                             host::Directory& directory, host::Lock& lock,
                                             std::ostream& errors) {
  std::string stem = msgbase::BuildConferenceStem(options.conference);
  msgbase::DosPath path =
      msgbase::SplitDosName(msgbase::ConferenceFileName(options.mainDirectory, stem, extension));
  host::File file;
  host::DosError error = host::kDone;
  bool alreadyOpen = directory.IsOpen();
  if (!alreadyOpen) {
    error = files.OpenDirectory(path.directory, directory);
  }
  std::string name =
      error == host::kDone ? files.NameIn(directory, path.leaf, {}) : std::string(path.leaf);
  // A root listing in a board's directory reads with the board's rights, as a run does.
  if (error == host::kDone && !alreadyOpen) {
    error = files.ActAsOwner(directory, name);
  }
  if (error == host::kDone && extension == msgbase::kPointerExtension) {
    msgbase::LockRequest request{.directory = directory,
                                 .name = name,
                                 .recordSize = kRecordSize,
                                 .access = msgbase::FileAccess::kForReading,
                                 .mode = host::LockMode::kShared,
                                 .whileWaiting = nullptr};
    msgbase::LockOutcome outcome = msgbase::LockOutcome::kNotOpened;
    host::DosError lockError =
        msgbase::OpenLocked(files, clock, request, file, lock, outcome, error);
    if (lockError != host::kDone) {
      error = lockError;
    } else if (outcome == msgbase::LockOutcome::kInUse) {
      errors << "zapmark-list: conference " << options.conference
             << " is in use by a zapmark run; waited " << msgbase::kLockWaitMilliseconds / 1000
             << " seconds\n";
      return std::nullopt;
    }
  } else if (error == host::kDone) {
    error = files.OpenForReading(directory, name, kRecordSize, file);
  }
  if (error != host::kDone) {
    errors << "zapmark-list: cannot open "
           << InMwork(options.mainDirectory, stem + std::string(extension)) << ": "
           << DescribeError(error) << "\n";
    return std::nullopt;
  }
  return file;
}

}  // namespace lister
