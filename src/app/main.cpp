#include <string>
#include <vector>

#include "app/zapmark.h"
#include "host/posix_files.h"
#include "host/process_terminal.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  host::ProcessTerminal terminal;
  host::PosixFileSystem files;
  app::RunZapmark(arguments, terminal, files);
}
