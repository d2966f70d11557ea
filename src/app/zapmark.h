// The run of ZAPMARK, from the banner to the exit.
#pragma once

#include <span>
#include <string>

#include "host/clock.h"
#include "host/files.h"
#include "host/terminal.h"

namespace app {

// Runs the program on its arguments (without the program name) and returns the exit status
// with which the run ended, for the entry to exit with.
[[nodiscard]] int RunZapmark(std::span<const std::string> arguments, host::Terminal& terminal,
                             host::FileSystem& files, host::Clock& clock);

}  // namespace app
