// Looks that change nothing, for zapmark-list --check: what a name in the directory is, which
// names the directory holds, and which program holds a lock on a file or has it open for
// writing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/file_types.h"

namespace host {

class Inspection {
 public:
  virtual ~Inspection() = default;

  // Looks at the name in the directory ("." for the directory itself); a name that is not
  // there is no failure.
  virtual DosError Inspect(const Directory& directory, std::string_view name, FileFacts& facts) = 0;
  // The program that holds a lock on the open file, as the host can name it ("zapmark,
  // process 4242"); empty where it cannot say.
  virtual std::string HolderOf(const File& file) = 0;
  // Every name the directory holds, in byte order; none where it cannot be read.
  virtual std::vector<std::string> NamesIn(const Directory& directory) = 0;
  // The programs other than this one that have the open file open for writing or mapped
  // writable, as the host can name them ("boardnode, process 4242"); empty where it cannot
  // say.
  virtual std::string WritersOf(const File& file) = 0;
};

}  // namespace host
