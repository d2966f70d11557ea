// The reading of a conference's files in blocks of whole records, as the listing and the
// preview both read them: opened only for reading, under no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "host/clock.h"
#include "host/files.h"
#include "lister/list_options.h"
#include "msgbase/block_buffer.h"
#include "msgbase/pointer_record.h"

namespace lister {

// One of a conference's files, open for reading, read in blocks of whole records.
class RecordReader {
 public:
  RecordReader(host::FileSystem& files, host::File file);
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;
  ~RecordReader();

  // The next block of whole records; empty at the end of the file or after a failed read.
  // The file is read no further than the size it had at the first read: a file that claims
  // no size but yields bytes all the same (a kernel's) shows as empty, never as records.
  // After SkipHole, the block ends with the record that holds the data's last byte, unless
  // the caller says how many records it may hold at most.
  std::span<std::byte> Next(std::optional<std::uint64_t> mostRecords = std::nullopt);
  // Passes over the whole records, from the reader's place, that lie wholly in a hole of the
  // file (all zeros, never read), and returns how many; 0 where the next record holds data or
  // the file ends. A record only partly in a hole is read by Next, as is a partial last one.
  std::uint64_t SkipHole();
  // The same records, without passing over them; then SkipRecords passes over as many of them
  // as it is told.
  std::uint64_t HoleAhead();
  void SkipRecords(std::uint64_t records);
  // After HoleAhead: the records from the reader's place to the one that holds the last byte of
  // the data that follows the hole (kNoData when the data runs to the end).
  std::uint64_t DataRecords() const;

  const std::string& name() const { return file_.storedName; }
  host::DosError error() const { return error_; }
  std::size_t partialBytes() const { return partialBytes_; }

 private:
  host::FileSystem& files_;
  host::File file_;
  msgbase::BlockBuffer buffer_;
  host::DosError error_ = host::kDone;
  std::size_t partialBytes_ = 0;
  // The size found at the first look, which the reader goes no further than.
  bool Sized();

  std::optional<std::uint64_t> size_;
  std::uint64_t offset_ = 0;               // where the next read starts
  std::uint64_t dataEnd_ = host::kNoData;  // where the data that SkipHole found ends
  bool ended_ = false;
};

// A record of a block the reader holds; it is only ever read.
msgbase::MessagePointerRecord RecordIn(std::span<std::byte> block, std::size_t index);

// The conference's directory and the hold on its pointer file (no lock: it keeps no run off),
// let go once the files they hold are closed.
class HeldConference {
 public:
  explicit HeldConference(host::FileSystem& files) : files_(files) {}
  HeldConference(const HeldConference&) = delete;
  HeldConference& operator=(const HeldConference&) = delete;
  ~HeldConference() {
    files_.Unlock(lock);
    files_.CloseDirectory(directory);
  }
  host::Directory directory;
  host::Lock lock;

 private:
  host::FileSystem& files_;
};

// Opens one of the conference's files in its directory, opening the directory first when it
// is not open yet; the pointer file is held by `lock` then, which takes no lock. A listing
// reads as a reader of a snapshot: a run never writes a file in place, so what an open file
// holds stays as it was, and a listing, read however slowly, holds no run off. A run that
// holds the conference and has left no pointer file for a moment (its rotation, where the
// file system has no links) is waited for. Problems go to `errors`; there is no file then.
std::optional<host::File> OpenConferenceFile(const ListOptions& options, std::string_view extension,
                                             host::FileSystem& files, host::Clock& clock,
                                             host::Directory& directory, host::Lock& lock,
                                             std::ostream& errors);

// Whether the pointer file held by `pointer` and the backup opened after it still bear their
// names: then no run published between the opens, and the two are the one moment's pair.
bool StillPublished(const ListOptions& options, host::FileSystem& files, host::Directory& directory,
                    const host::Lock& pointer, const host::File& backup);

}  // namespace lister
