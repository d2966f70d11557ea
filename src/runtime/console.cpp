// The console writer: each call one write statement, a pending break acted on after it.
#include "runtime/console.h"

#include "runtime/run.h"

namespace runtime {

void Console::Write(std::string_view text) {
  terminal_.WriteConsole(text);
  ActOnBreak();
}

void Console::WriteLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  terminal_.WriteConsole(line);
  ActOnBreak();
}

void Console::BellLine() {
  terminal_.WriteConsole("\a\r\n");
  ActOnBreak();
}

// A user break ends the run here, between two statements, and never inside a file operation:
// the keystrokes typed ahead are dropped, "^C" is shown, and the run ends with 255.
void Console::ActOnBreak() {
  if (!terminal_.TakePendingBreak()) {
    return;
  }
  if (beforeBreak_) {
    beforeBreak_();
  }
  terminal_.DiscardPendingInput();
  terminal_.WriteConsole("^C\r\n");
  terminal_.GiveBackBreak();
  terminal_.Exit(static_cast<int>(ExitStatus::kUserBreak));
}

std::string Decimal(std::int64_t value) {
  return std::to_string(value);
}

}  // namespace runtime
