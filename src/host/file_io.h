// What is done with an open file: its position and size, where its holes lie, reading and
// writing its bytes, sharing extents with another file, cutting, writing back, flushing and
// closing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "host/file_types.h"

namespace host {

// FindData's answer where no data follows.
inline constexpr std::uint64_t kNoData = ~std::uint64_t{0};

class FileIo {
 public:
  virtual ~FileIo() = default;

  // Tells whether the read position has reached the file's size.
  virtual DosError AtEnd(File& file, bool& atEnd) = 0;
  // The file's size in bytes.
  virtual DosError SizeOf(File& file, std::uint64_t& size) = 0;
  // Where the file's next bytes that are not in a hole lie, at or past `offset`: they start at
  // `dataStart` and end at `dataEnd`, where the next hole starts (or the file ends). Where only
  // a hole follows, both are kNoData. Bytes in a hole read as zeros and take no room on the
  // disk. Where the file system tells of no holes, or the question fails, everything from
  // `offset` is data. The file's position stays where it was. Only a hint about the layout:
  // nothing here can fail the run.
  virtual void FindData(const File& file, std::uint64_t offset, std::uint64_t& dataStart,
                        std::uint64_t& dataEnd) = 0;
  // Reads until the buffer is full or the file ends; `got` says how many bytes arrived.
  virtual DosError Read(File& file, std::span<std::byte> buffer, std::size_t& got) = 0;
  // Reads from the offset, whatever the file's position, until the buffer is full or the file
  // ends; `got` says how many bytes arrived.
  virtual DosError ReadAt(File& file, std::uint64_t offset, std::span<std::byte> buffer,
                          std::size_t& got) = 0;
  // Writes every byte, or fails with 101 when the disk is full. A file never keeps a torn
  // record from a failed write.
  virtual DosError Write(File& file, std::span<const std::byte> bytes) = 0;
  // Writes every byte at the offset, whatever the file's position, or fails as Write does.
  virtual DosError WriteAt(File& file, std::uint64_t offset, std::span<const std::byte> bytes) = 0;
  // Where the file system shares extents between files, makes `to` (open for writing, and
  // empty) hold the whole of `from` without copying it; `cloned` says whether it did. Where it
  // cannot, nothing is changed and `cloned` is false.
  virtual DosError CloneInto(const File& from, File& to, bool& cloned) = 0;
  // Where the file system shares extents between files, appends to `to` (open for writing,
  // with `offset` as its size and position) the `length` bytes of `from` that start at
  // `offset`, without copying them, and moves the position past them; `cloned` says whether
  // it did. Where it cannot, whatever the reason, `cloned` is false and the position stays:
  // whatever a clone cut short left lies within the range, so writing the bytes there makes
  // the file whole.
  virtual DosError AppendClone(const File& from, std::uint64_t offset, std::uint64_t length,
                               File& to, bool& cloned) = 0;
  // Cuts the file to the size.
  virtual DosError Truncate(File& file, std::uint64_t size) = 0;
  // Starts writing what the file holds to the disk, without waiting for it, so that the flush
  // that follows has little left to do. Only a hint: nothing here can fail the run.
  virtual void StartWriteBack(File& file) = 0;
  // Flushes the file to stable storage.
  virtual DosError Sync(File& file) = 0;
  virtual DosError Close(File& file) = 0;
};

}  // namespace host
