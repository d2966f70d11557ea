// The terminal of the real process on Windows: the console is standard error, the break keys
// are Ctrl-C and Ctrl-Break.
#pragma once

#include "host/terminal.h"

namespace host {

class WindowsTerminal final : public Terminal {
 public:
  // Standard output and standard error in binary mode, so that CR LF and BEL arrive byte for
  // byte.
  WindowsTerminal();

  void WriteConsole(std::string_view bytes) override;
  void WriteStandardOutput(std::string_view bytes) override;
  void TakeOverBreak() override;
  void GiveBackBreak() override;
  bool TakePendingBreak() override;
  void DiscardPendingInput() override;

 private:
  bool tookOver_ = false;
};

}  // namespace host
