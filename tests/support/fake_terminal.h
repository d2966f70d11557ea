// A terminal that keeps what the run writes and raises a break where the test asks, so that a
// test can run the program's phases in its own process (Run::CarryPart gives how they ended).
#pragma once

#include <string>

#include "host/terminal.h"

namespace testing_support {

class FakeTerminal final : public host::Terminal {
 public:
  void WriteConsole(std::string_view bytes) override {
    console += bytes;
    ++writes;
  }
  void WriteStandardOutput(std::string_view bytes) override { standardOutput += bytes; }
  void TakeOverBreak() override { breakTakenOver = true; }
  void GiveBackBreak() override { breakTakenOver = false; }
  bool TakePendingBreak() override {
    bool pending = breakAfterWrites >= 0 && writes >= breakAfterWrites;
    if (pending) {
      breakAfterWrites = -1;
    }
    return pending;
  }
  void DiscardPendingInput() override { ++inputDiscards; }

  std::string console;
  std::string standardOutput;
  int writes = 0;
  int breakAfterWrites = -1;  // a break becomes pending once this many writes are done
  int inputDiscards = 0;
  bool breakTakenOver = false;
};

}  // namespace testing_support
