// What is done with an open file: its position and size, reading and writing its bytes,
// cutting, writing back, flushing and closing it. Where its holes lie (holes.h) and sharing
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

  // Tells whether the read position has reached the file's size.
  virtual DosError AtEnd(File& file, bool& atEnd) = 0;
  // The file's size in bytes.
  virtual DosError SizeOf(File& file, std::uint64_t& size) = 0;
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
