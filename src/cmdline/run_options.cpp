// The run's options read from the switch line, their refusals in order, and the usage screen.
#include "cmdline/run_options.h"

#include <vector>

#include "cmdline/switch_line.h"

namespace cmdline {
namespace {

// Capitals are enough, because the switch line carries no lower-case letters.
constexpr std::string_view kFlagLetters = "PEDRN";

// The count error is followed by the full usage screen and ends with the same status as the usage
// screen alone, so a caller cannot tell the two apart by exit status.
[[noreturn]] void RefuseParameterCount(runtime::Run& run, std::size_t count) {
  run.console().BellLine();
  run.console().WriteLine("Error: Invalid number of parameters - " +
                          runtime::Decimal(static_cast<std::int64_t>(count)));
  run.console().WriteLine();
  ShowUsage(run.console());
  run.End(runtime::ExitStatus::kUsageShown);
}

}  // namespace

// Only writes the text; ending the run is left to the caller.
void ShowUsage(runtime::Console& console) {
  console.BellLine();
  console.WriteLine("Usage:  ZAPMARK /D:pathname /C:conference /M:message /F:flag /S:status");
  console.WriteLine();
  console.WriteLine("Switches:");
  console.WriteLine();
  console.WriteLine("/D:pathname   - Specifies the main BBS directory.");
  console.WriteLine("                eg. /D:c:\\mireth  Do not add a trailing \\");
  console.WriteLine();
  console.WriteLine("/C:conference - Specifies the conference to toggle the flags in.");
  console.WriteLine("                eg. /C:3218 Values must be in the range 1-9999");
  console.WriteLine();
  console.WriteLine("/M:message    - Specifies message(s) to change flags on.");
  console.WriteLine("                If no message number specified the default is all.");
  console.WriteLine();
  console.WriteLine("/F:flag       - Specifies which flag to toggle.");
  console.WriteLine("                eg. /F:P  Valid flags are: P-private, D-delete,");
  console.WriteLine("                E-echo, R-received, N-permanent");
  console.WriteLine();
  console.WriteLine("/S:status     - Specifies the value to set the flag TO.");
  console.WriteLine("                eg. /S:1 Valid values are: 0-off, 1-on, 2-toggle");
  console.WriteLine();
}

// Writes the error with the refused value, then the rule and a blank line, and ends the run.
// Callers carry on without a return of their own, so this must not come back: the code after them
// relies on values that passed.
void RefuseOption(runtime::Run& run, std::string_view errorText, std::string_view value,
                  std::string_view ruleText, runtime::ExitStatus status) {
  run.console().BellLine();
  run.console().WriteLine(std::string(errorText) + std::string(value));
  run.console().WriteLine(ruleText);
  run.console().WriteLine();
  run.End(status);
}

RunOptions ReadRunOptions(std::span<const std::string> arguments, runtime::Run& run) {
  // 1-2. Exactly five parameters, or the usage screen.
  std::vector<std::string> parameters = SplitParameters(arguments);
  // No parameters at all is treated as a request for help, so the usage screen appears without an
  // error line.
  if (parameters.empty()) {
    ShowUsage(run.console());
    run.End(runtime::ExitStatus::kUsageShown);
  }
  // The count must be exact, because a missing switch is not filled in here: even a run over all
  // messages needs five parameters.
  if (parameters.size() != 5) {
    RefuseParameterCount(run, parameters.size());
  }

  // 3-9. The values, each tested as soon as what its test needs is at hand. The conference
  // and the status are tested on the number as converted, so a value beyond 16 bits is
  // refused rather than wrapped into another conference or status.
  std::string line = BuildSwitchLine(parameters);
  // Values are looked up by key in the joined line, so the switches may come in any order.
  RunOptions options;
  options.mainDirectory = ExtractSwitchValue(line, kDirectoryKey, kTerminator);
  std::int32_t conference = ParseNumber(ExtractSwitchValue(line, kConferenceKey, kTerminator));
  std::string flag = ExtractSwitchValue(line, kFlagKey, kTerminator);
  options.message = ParseNumber(ExtractSwitchValue(line, kMessageKey, kTerminator));
  // This test runs before the conference and status are judged, so with both /C:10000 and /M:-1
  // the message number is the one reported. Zero passes and selects every message.
  if (options.message < 0) {
    RefuseOption(run, "Error: Invalid message number - ", runtime::Decimal(options.message),
                 "       Must be greater than or equal to 0", runtime::ExitStatus::kMessageRefused);
  }
  std::int32_t status = ParseNumber(ExtractSwitchValue(line, kStatusKey, kTerminator));

  // 10-12. The range tests.
  if (conference < 0 || conference > 9999) {
    RefuseOption(run, "Error: Invalid conference number - ", runtime::Decimal(conference),
                 "       Must be in the range 0 - 9999", runtime::ExitStatus::kConferenceRefused);
  }
  // By now the message and conference have passed, so a bad status is reported ahead of a bad
  // flag: /S:3 with /F:X ends with the status refusal.
  if (status < 0 || status > 2) {
    RefuseOption(run, "Error: Invalid status value - ", runtime::Decimal(status),
                 "       Must be in the range 0 - 2", runtime::ExitStatus::kStatusRefused);
  }
  // Only the first character counts, so /F:PRIVATE means P. On an empty value substr(0, 1) gives
  // an empty view rather than throwing. The view points into flag, which must stay unchanged while
  // letter is in use.
  std::string_view letter = std::string_view(flag).substr(0, 1);
  // The empty case needs its own test, since searching for an empty view succeeds at position 0
  // and would let a missing flag through to front().
  if (letter.empty() || kFlagLetters.find(letter) == std::string_view::npos) {
    RefuseOption(run, "Error: Invalid flag value - ", letter,
                 "       Must be one of { P, E, D, R, N }", runtime::ExitStatus::kFlagRefused);
  }

  // The range tests leave 0 to 9999 and 0 to 2, so narrowing to 16 bits loses nothing. Moved above
  // them, the cast would turn 65537 into conference 1.
  options.conference = static_cast<std::int16_t>(conference);
  options.status = static_cast<std::int16_t>(status);
  options.flagLetter = letter.front();
  return options;
}

}  // namespace cmdline
