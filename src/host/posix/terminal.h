// The terminal of the real process, and the signals it handles: the console is standard error,
// the break key is SIGINT. A stop at the terminal, which lets the leases go first, is the
// leases' own (host/linux/lease_signals.h).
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

 private:
  bool tookOver_ = false;
  struct sigaction previousAction_ {};
  sigset_t previousMask_{};
};

}  // namespace host
