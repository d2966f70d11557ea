// ReadRunOptions over arbitrary argument vectors (the input split at newlines). A refusal is
// observed as the end of the run's part (Run::CarryPart): its text and status must have the
// refusal's shape, and accepted options must be valid and be what the switch line says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/run_options.h"
#include "cmdline/switch_line.h"
#include "host/clock.h"
#include "host/posix/files.h"
#include "runtime/run.h"
#include "support/fake_terminal.h"

namespace {

// std::abort works in a build with NDEBUG too, where an assert would vanish, and libFuzzer keeps
// the input that led to it as a crash.
void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The size is compared first because text.size() - end.size() is unsigned and would wrap for a
// text shorter than its wanted end; such a text gives false.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One empty argument stands ready before the first byte, so back() is valid from the start. The
  // input "a\n\nb" gives "a", "" and "b".
  std::vector<std::string> arguments(1);
  // The sixteenth newline opens a seventeenth argument and ends the loop, so that one stays empty
  // and the rest of the input is ignored.
  for (std::size_t i = 0; i < size && arguments.size() <= 16; ++i) {
    if (data[i] == '\n') {
      arguments.emplace_back();
    } else if (data[i] != 0) {
      // Zero bytes are dropped, since a C argument string cannot hold one.
      arguments.back() += static_cast<char>(data[i]);
    }
  }

  testing_support::FakeTerminal terminal;
  host::PosixFileSystem files;  // never touched by the command line
  host::SteadyClock clock;
  runtime::Run run(terminal, files, clock);
  cmdline::RunOptions options;
  std::optional<int> ended =
      run.CarryPart([&] { options = cmdline::ReadRunOptions(arguments, run); });
  if (!ended) {
    Check(terminal.console.empty() && terminal.standardOutput.empty());
    Check(options.conference >= 0 && options.conference <= 9999);
    Check(options.status >= 0 && options.status <= 2);
    Check(options.message >= 0);
    Check(std::string("PEDRN").find(options.flagLetter) != std::string::npos);
    // The switch line takes in just the first five parameters, so a sixth would leave no trace in
    // it; the count is therefore tested on its own.
    std::vector<std::string> parameters = cmdline::SplitParameters(arguments);
    Check(parameters.size() == 5);
    std::string line = cmdline::BuildSwitchLine(parameters);
    // The parameter "-d:c:\bbs" becomes "@/D:C:\BBS@" in the line, and the directory must then be
    // "C:\BBS".
    Check(options.mainDirectory ==
          cmdline::ExtractSwitchValue(line, cmdline::kDirectoryKey, cmdline::kTerminator));
    Check(options.message == cmdline::ParseNumber(cmdline::ExtractSwitchValue(
                                 line, cmdline::kMessageKey, cmdline::kTerminator)));
  } else {
    const std::string& text = terminal.console;
    Check(terminal.standardOutput.empty());
    // rfind with position 0 looks at the start alone, so this is a test of the prefix.
    Check(text.rfind("\a\r\n", 0) == 0);
    struct Shape {
      int status;
      const char* error;
      const char* rule;
      std::string_view key;
    };
    const Shape shapes[] = {
        {7, "Error: Invalid message number - ", "       Must be greater than or equal to 0",
         cmdline::kMessageKey},
        {1, "Error: Invalid conference number - ", "       Must be in the range 0 - 9999",
         cmdline::kConferenceKey},
        {5, "Error: Invalid status value - ", "       Must be in the range 0 - 2",
         cmdline::kStatusKey},
        {4, "Error: Invalid flag value - ", "       Must be one of { P, E, D, R, N }",
         cmdline::kFlagKey},
    };
    // Status 3 comes with the usage screen, which shows no refused value and has no row in the
    // table; its last line is what is tested.
    if (*ended == 3) {
      Check(EndsWith(text, "0-off, 1-on, 2-toggle\r\n\r\n"));
      return 0;
    }
    bool matched = false;
    for (const Shape& shape : shapes) {
      if (shape.status != *ended) {
        continue;
      }
      std::string head = std::string("\a\r\n") + shape.error;
      std::string tail = std::string("\r\n") + shape.rule + "\r\n\r\n";
      Check(text.rfind(head, 0) == 0 && EndsWith(text, tail));
      // No end of a head is also the beginning of a tail, so a text that passed both tests is at
      // least as long as the two together and the length cannot wrap. With status 5, what is left
      // between "value - " and the line break might be "3".
      std::string value = text.substr(head.size(), text.size() - head.size() - tail.size());
      if (shape.status == 4) {
        Check(value.empty() ||
              (value.size() == 1 && std::string("PEDRN").find(value) == std::string::npos));
      } else {
        // The value shown is the number the switch line gives, in decimal; -2147483648 is
        // shown although that text would not convert back.
        std::string line = cmdline::BuildSwitchLine(cmdline::SplitParameters(arguments));
        std::int32_t number = cmdline::ParseNumber(
            cmdline::ExtractSwitchValue(line, shape.key, cmdline::kTerminator));
        Check(std::to_string(number) == value);
        // The number shown must deserve its refusal: 10000 or -1 for the conference, 3 for the
        // status, but only a negative one for the message.
        Check(shape.status == 7 ? number < 0
                                : (number < 0 || number > (shape.status == 1 ? 9999 : 2)));
      }
      matched = true;
    }
    // An exit status that is neither 3 nor in the table ends up here unmatched.
    Check(matched);
  }
  return 0;
}
