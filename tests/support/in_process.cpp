/*
 * Runs the program in the calling process and turns the RunEnded exception into a status plus the
 * terminal's text.
 */
#include "support/in_process.h"

#include "app/zapmark.h"

namespace testing_support {

InProcessRun RunInProcess(const std::vector<std::string>& arguments, host::FileSystem& files,
                          host::Clock& clock, FakeTerminal& terminal) {
  try {
    app::RunZapmark(arguments, terminal, files, clock);
  } catch (const RunEnded& ended) {
    return {ended.status, terminal.console, terminal.standardOutput};
  }
  // A return without RunEnded yields status -1 and empty texts, whatever the terminal holds.
  return {};
}

InProcessRun RunInProcess(const std::vector<std::string>& arguments, host::FileSystem& files) {
  FakeTerminal terminal;
  host::SteadyClock clock;
  return RunInProcess(arguments, files, clock, terminal);
}

}  // namespace testing_support
