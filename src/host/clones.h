// Files that share extents, where the host can make them (FICLONE, FICLONERANGE): a run's work
// file can then hold the pointer file's records without copying them. A host without this table
// copies every byte.
#pragma once

#include <cstdint>

#include "host/file_types.h"

namespace host {

class Clones {
 public:
  virtual ~Clones() = default;

  // Where the file system shares extents between files, makes `to` (open for writing, and
  // empty) hold the whole of `from` without copying it; `cloned` says whether it did. Where it
  // cannot, nothing is changed and `cloned` is false.
  virtual DosError CloneInto(const File& from, File& to, bool& cloned) = 0;
  // Where the file system shares extents between files, appends to `to` (open for writing,
  // with `offset` as its size) the `length` bytes of `from` that start at `offset`, without
  // copying them; `cloned` says whether it did. Where it cannot, whatever the reason, `cloned`
  // is false: whatever a clone cut short left lies within the range, so writing the bytes
  // there makes the file whole.
  virtual DosError AppendClone(const File& from, std::uint64_t offset, std::uint64_t length,
                               File& to, bool& cloned) = 0;
  // Where the file system shares extents between files and the host can make a file that bears
  // no name in `in`, makes one there that holds the whole of `from` without copying it, open as
  // `copy`; `made` says whether it did. No name ever leads to it: it goes by itself once closed,
  // whatever ends the program. Where the host cannot, nothing is made, and `made` is false.
  virtual DosError CloneUnnamed(const Directory& in, const File& from, File& copy, bool& made) {
    static_cast<void>(in);
    static_cast<void>(from);
    static_cast<void>(copy);
    made = false;
    return kDone;
  }
  // A copy that CloneUnnamed made, closed, its extents given back first: a file system that
  // frees a closed unnamed file later would keep the blocks it shares meanwhile.
  virtual void DropUnnamed(File& copy) { static_cast<void>(copy); }
};

}  // namespace host
