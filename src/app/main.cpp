// zapmark's entry: the real terminal, file system and clock, and the run.
#include <string>
#include <vector>

#include "app/zapmark.h"
#include "host/clock.h"
#include "host/native.h"
#include "host/program_arguments.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments = host::ProgramArguments(argc, argv);
  host::NativeTerminal terminal;
  host::NativeFileSystem files;
  host::SteadyClock clock;
  return app::RunZapmark(arguments, terminal, files, clock);
}
