// The command tail of a Windows command line, found by pure code so that every host can test it.
#include "host/program_arguments.h"

namespace host {

std::string CommandTail(std::string_view commandLine) {
  std::size_t end = 0;
  if (commandLine.starts_with('"')) {
    end = commandLine.find('"', 1);
    end = end == std::string_view::npos ? commandLine.size() : end + 1;
  } else {
    end = commandLine.find_first_of(" \t");
    end = end == std::string_view::npos ? commandLine.size() : end;
  }
  return std::string(commandLine.substr(end));
}

}  // namespace host
