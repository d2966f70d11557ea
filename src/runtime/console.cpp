// The console writer: each call one write statement, a pending break acted on after it.
#include "runtime/console.h"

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

// A break pending ends the run here, between two statements (Run::EndAtBreak).
void Console::ActOnBreak() {
  if (terminal_.TakePendingBreak()) {
    endAtBreak_();
  }
}

std::string Decimal(std::int64_t value) {
  return std::to_string(value);
}

}  // namespace runtime
