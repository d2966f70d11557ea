// What is done with an open file: its size, reading and writing its bytes, cutting, writing
// back, flushing and closing it. Every read and write names its offset: a file has no position
// here, and each caller keeps its own. Where its holes lie (holes.h) and sharing
// extents with another file (clones.h) are tables of their own, which a host may lack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "host/file_types.h"

namespace host {

class FileIo {
 public:
  virtual ~FileIo() = default;

  // The file's size in bytes.
  virtual DosError SizeOf(File& file, std::uint64_t& size) = 0;
  // Reads from the offset until the buffer is full or the file ends; `got` says how many bytes
  // arrived.
  virtual DosError ReadAt(File& file, std::uint64_t offset, std::span<std::byte> buffer,
                          std::size_t& got) = 0;
  // Writes every byte at the offset, or fails with 101 when the disk is full. A failed write
  // never leaves the file ending in a torn record: where the file now ends in the bytes it
  // wrote, it is cut back to the last whole record.
  virtual DosError WriteAt(File& file, std::uint64_t offset, std::span<const std::byte> bytes) = 0;
  // Cuts the file to the size.
  virtual DosError Truncate(File& file, std::uint64_t size) = 0;
  // Flushes the file as far as the mode says: starts its write-back, or waits until it is on
  // stable storage.
  virtual DosError Sync(File& file, SyncMode mode) = 0;
  virtual DosError Close(File& file) = 0;
};

}  // namespace host
