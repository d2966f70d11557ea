// Which other programs hold a file or write it, as the host can name them: only zapmark-list
// asks (--check, --preview), to name what a run would wait for.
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
};

}  // namespace host
