/*
 * Runs the program inside the calling process and returns its status with the terminal's texts;
 * the shorter form supplies its own terminal and clock.
 */
#include "support/in_process.h"

#include "app/zapmark.h"

namespace testing_support {

InProcessRun RunInProcess(const std::vector<std::string>& arguments, host::FileSystem& files,
                          host::Clock& clock, FakeTerminal& terminal) {
  // The run must end before the terminal's texts are read.
  int status = app::RunZapmark(arguments, terminal, files, clock);
  return {status, terminal.console, terminal.standardOutput};
}

InProcessRun RunInProcess(const std::vector<std::string>& arguments, host::FileSystem& files) {
  FakeTerminal terminal;
  host::SteadyClock clock;
  return RunInProcess(arguments, files, clock, terminal);
}

}  // namespace testing_support
