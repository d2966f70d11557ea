#include "support/in_process.h"

#include "app/zapmark.h"
#include "support/fake_terminal.h"

namespace testing_support {

InProcessRun RunInProcess(const std::vector<std::string>& arguments, host::FileSystem& files) {
  FakeTerminal terminal;
  try {
    app::RunZapmark(arguments, terminal, files);
  } catch (const RunEnded& ended) {
    return {ended.status, terminal.console, terminal.standardOutput};
  }
  return {};
}

}  // namespace testing_support
