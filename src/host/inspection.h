// Looks that change nothing, for zapmark-list --check: what a name in the directory is, and
// which program holds a lock on a file.
#pragma once

#include <string>
#include <string_view>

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
};

}  // namespace host
