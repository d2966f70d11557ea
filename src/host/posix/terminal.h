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

 private:
  bool tookOver_ = false;
  struct sigaction previousAction_ {};
  sigset_t previousMask_{};
};

namespace posix {

// The signal by which the kernel tells the run that a writer's open waits on one of its leases
// (set on each lease's descriptor with F_SETSIG): its handler lets that lease go at once, so
// the writer goes on. A lease's break on a descriptor without it comes as SIGIO, whose default
// action ends the process: it is ignored. A stop at a terminal lets the leases go first.
// Called before the first lease is taken; the second call and those after it change nothing.
int LeaseBreakSignal();
void HandleLeaseSignals();

// The signals whose handlers touch the lease table, blocked while the main line changes it.
sigset_t LeaseSignals();

}  // namespace posix

}  // namespace host
