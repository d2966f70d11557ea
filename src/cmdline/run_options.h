// Reading and testing the command line: RunOptions, its refusals and the usage screen.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/run.h"

namespace cmdline {

struct RunOptions {
  std::string mainDirectory;    // upper case, as the switch line delivers it; not tested
  std::int16_t conference = 0;  // 0 to 9999
  std::int32_t message = 0;     // 0 means every message
  char flagLetter = 'P';        // one of P, E, D, R, N
  std::int16_t status = 0;      // 0 off, 1 on, 2 toggle
};

// Reads the program's arguments into RunOptions. Returns only when every value passed its
// test; otherwise shows the usage screen or the first refusal, in the order message,
// conference, status, flag, and ends the run.
RunOptions ReadRunOptions(std::span<const std::string> arguments, runtime::Run& run);

// The 21 lines of the usage screen. Does not end the run.
void ShowUsage(runtime::Console& console);

// Shows a refusal of an option value (a bell line, the error text with the value, the rule
// line, an empty line) and ends the run with its status.
[[noreturn]] void RefuseOption(runtime::Run& run, std::string_view errorText,
                               std::string_view value, std::string_view ruleText,
                               runtime::ExitStatus status);

}  // namespace cmdline
