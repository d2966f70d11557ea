// Runs the whole program inside the test process, over a file system of the test's choice.
#pragma once

#include <string>
#include <vector>

#include "host/clock.h"
#include "host/files.h"
#include "support/fake_terminal.h"

namespace testing_support {

struct InProcessRun {
  int status = -1;
  std::string console;
  std::string standardOutput;
};

InProcessRun RunInProcess(const std::vector<std::string>& arguments, host::FileSystem& files);
// The same with a terminal and clock of the test's own, which may raise a break or let time
// pass without waiting for it.
InProcessRun RunInProcess(const std::vector<std::string>& arguments, host::FileSystem& files,
                          host::Clock& clock, FakeTerminal& terminal);

}  // namespace testing_support
