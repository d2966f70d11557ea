// The program's parameters, as the host delivers them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host {

// The arguments after the program's name. Where the host hands over a raw command line
// (Windows), this is its command tail as one string, to be split by the DOS rule.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Everything after the program's name in a raw command line. The name ends at the first
// blank or tab or, when it begins with a quote, at the closing quote. Pure.
std::string CommandTail(std::string_view commandLine);

}  // namespace host
