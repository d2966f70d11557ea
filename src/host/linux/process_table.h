// The other programs that hold or write a file, as /proc tells.
#pragma once

#include <string>

#include "host/other_programs.h"

namespace host {

class ProcessTable final : public OtherPrograms {
 public:
  std::string HolderOf(const File& file) override;
  std::string WritersOf(const File& file) override;
  bool LockedByOtherProgramsAlone(const File& file) override;
};

}  // namespace host
