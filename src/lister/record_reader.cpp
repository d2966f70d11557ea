// The block reader of a conference's files, their opening, and the look that tells whether a
// run published between two opens.
#include "lister/record_reader.h"

#include <algorithm>
#include <utility>

#include "lister/describe.h"
#include "msgbase/conference_lock.h"
#include "msgbase/holes.h"

namespace lister {

using msgbase::kRecordSize;

// The reader takes the file over: its destructor closes it, and PreviewRun does not.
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
  msgbase::DataAhead ahead = msgbase::FindDataAhead(files_.Can().holes, {&file_}, offset_, *size_);
  dataEnd_ = ahead.end;
  return (ahead.start - offset_) / kRecordSize;
}

std::uint64_t RecordReader::DataRecords() const {
  return size_ ? msgbase::RecordsUpTo(dataEnd_, offset_) : host::kNoData;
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

// The index must be below block.size() / kRecordSize. The bytes lie in the reader's own buffer,
// which the following Next reads over.
msgbase::MessagePointerRecord RecordIn(std::span<std::byte> block, std::size_t index) {
  return msgbase::MessagePointerRecord(block.subspan(index * kRecordSize).first<kRecordSize>());
}

namespace {

// The file's name in the conference's directory, in the case it is stored in.
std::string NameOf(const ListOptions& options, std::string_view extension, host::FileSystem& files,
                   host::Directory& directory) {
  std::string stem = msgbase::BuildConferenceStem(options.conference);
  msgbase::DosPath path =
      msgbase::SplitDosName(msgbase::ConferenceFileName(options.mainDirectory, stem, extension));
  return files.NameIn(directory, path.leaf, {});
}

}  // namespace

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
    // No lock is taken: a run never writes a file in place, so the file opened stays as it
    // was. Only a run's rotation may leave the name without a file for a moment (where the
    // file system has no links): while a run holds the conference, a missing pointer file is
    // looked for again.
    std::string lockName = NameOf(options, msgbase::kLockExtension, files, directory);
    std::int64_t start = clock.Milliseconds();
    std::string holder;
    for (;;) {
      error = files.Open(directory, name, kRecordSize, host::Access::kForReading, file);
      if (error != host::kFileNotFound ||
          !msgbase::ConferenceHeld(files, directory, lockName, holder)) {
        break;
      }
      if (clock.Milliseconds() - start >= msgbase::kLockWaitMilliseconds) {
        errors << "zapmark-list: conference " << options.conference
               << " is in use by a zapmark run; waited " << msgbase::kLockWaitMilliseconds / 1000
               << " seconds\n";
        return std::nullopt;
      }
      clock.Sleep(msgbase::kLockRetryMilliseconds);
    }
    if (error == host::kDone) {
      error = files.BeginWatch(file, lock);
      if (error != host::kDone) {
        static_cast<void>(files.Close(file));
      }
    }
  } else if (error == host::kDone) {
    error = files.Open(directory, name, kRecordSize, host::Access::kForReading, file);
  }
  if (error != host::kDone) {
    errors << "zapmark-list: cannot open "
           << InMwork(options.mainDirectory, stem + std::string(extension)) << ": "
           << DescribeError(error) << "\n";
    return std::nullopt;
  }
  return file;
}

bool StillPublished(const ListOptions& options, host::FileSystem& files, host::Directory& directory,
                    const host::Lock& pointer, const host::File& backup) {
  host::Lock held;
  bool pointerLeads = false;
  bool backupLeads = false;
  bool looked =
      files.LeadsTo(directory, NameOf(options, msgbase::kPointerExtension, files, directory),
                    pointer, pointerLeads) == host::kDone &&
      files.BeginWatch(backup, held) == host::kDone &&
      files.LeadsTo(directory, NameOf(options, msgbase::kBackupExtension, files, directory), held,
                    backupLeads) == host::kDone;
  files.Unlock(held);
  return looked && pointerLeads && backupLeads;
}

}  // namespace lister
