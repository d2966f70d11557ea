// The terminal of the real process: the console is standard error, the break key is SIGINT.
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

}  // namespace host
