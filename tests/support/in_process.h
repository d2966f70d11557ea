// Runs the whole program inside the test process, over a file system of the test's choice.
#pragma once

#include <string>
#include <vector>

#include "host/files.h"

namespace testing_support {

struct InProcessRun {
  int status = -1;
  std::string console;
  std::string standardOutput;
};

InProcessRun RunInProcess(const std::vector<std::string>& arguments, host::FileSystem& files);

}  // namespace testing_support
