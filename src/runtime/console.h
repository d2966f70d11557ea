// The console writer. Each call is one write statement: its bytes reach the console before
// the call returns, and then a pending break is acted on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "host/terminal.h"

namespace runtime {

class Console {
 public:
  // `endAtBreak` ends the run when a break is pending after a write statement; it does not
  // return.
  Console(host::Terminal& terminal, std::function<void()> endAtBreak)
      : terminal_(terminal), endAtBreak_(std::move(endAtBreak)) {}

  // Writes the text exactly as it is, with no line end.
  void Write(std::string_view text);
  // Writes the text, then ends the line with CR LF.
  void WriteLine(std::string_view text = {});
  // BEL, then the line end: the bell sounds and the line shows empty.
  void BellLine();
  // Acts on a pending break as the end of a write statement does, for a run that waits
  // without writing.
  void ActOnBreak();

 private:
  host::Terminal& terminal_;
  std::function<void()> endAtBreak_;
};

// A signed number in decimal: a minus sign when negative, no blanks, no leading zeros.
std::string Decimal(std::int64_t value);

}  // namespace runtime
