// Which other programs hold a file or write it, as the host can name them: zapmark-list asks
// (--check, --preview), to name what a run would wait for, and a run's tidying, to know that
// no run holds the conference.
#pragma once

#include <string>

#include "host/file_types.h"

namespace host {

class OtherPrograms {
 public:
  virtual ~OtherPrograms() = default;

  // The program that holds a lock on the open file, as the host can name it ("zapmark,
  // process 4242"); empty where it cannot say.
  virtual std::string HolderOf(const File& file) = 0;
  // The programs other than this one that have the open file open for writing or mapped
  // writable ("boardnode, process 4242"); empty where none has or the host cannot say.
  virtual std::string WritersOf(const File& file) = 0;
  // Whether the open file is locked, or waited for, only by processes that run another
  // program than this one (another program file, under another name): no run is under way
  // while one of them holds it. False where any runs this program's file or bears its name,
  // or the host cannot tell of one.
  virtual bool LockedByOtherProgramsAlone(const File& file) {
    static_cast<void>(file);
    return false;
  }
};

}  // namespace host
