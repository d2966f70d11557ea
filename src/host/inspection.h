// Looks that change nothing: what a name in the directory is, and which names the directory
// holds.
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
  // Every name the directory holds, in byte order; none where it cannot be read.
  virtual std::vector<std::string> NamesIn(const Directory& directory) = 0;
};

}  // namespace host
