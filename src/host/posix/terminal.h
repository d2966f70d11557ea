// The terminal of the real process, and the signals it handles: the console is standard error,
// the break key is SIGINT, and a stop at the terminal lets the leases go first.
#pragma once

#include <csignal>

#include "host/terminal.h"

namespace host {

class ProcessTerminal final : public Terminal {
 public:
  void WriteConsole(std::string_view bytes) override;
  void WriteStandardOutput(std::string_view bytes) override;
  void TakeOverBreak() override;
  void GiveBackBreak() override;
  bool TakePendingBreak() override;
  void DiscardPendingInput() override;
  [[noreturn]] void Exit(int status) override;

 private:
  bool tookOver_ = false;
  struct sigaction previousAction_ {};
  sigset_t previousMask_{};
};

namespace posix {

// The kernel tells the holder of a lease that a writer is waiting with SIGIO, whose default
// action ends the process. The run asks instead (F_GETLEASE), so the signal is ignored. A stop
// at a terminal lets the leases go first. Called before the first lease is taken; the second
// call and those after it change nothing.
void HandleLeaseSignals();

}  // namespace posix

}  // namespace host
