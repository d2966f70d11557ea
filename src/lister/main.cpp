// zapmark-list: shows a conference's message pointer file, or what the last zapmark run
// changed in it, without ever writing a file.
#include <iostream>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/native.h"
#include "lister/check.h"
#include "lister/list.h"
#include "lister/list_options.h"
#include "lister/preview.h"

// Reads the command line, answers help, version and refusals at once, and otherwise hands the
// request to one of five functions, whose result becomes the exit status. The real file system and
// clock are made only for requests that need them. Failed output overrides that status.
int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  lister::ListArguments parsed = lister::ReadListArguments(arguments);
  switch (parsed.request) {
    case lister::ListRequest::kHelp:
      std::cout << lister::kListHelp;
      return lister::kListed;
    case lister::ListRequest::kVersion:
      std::cout << lister::kListVersion;
      return lister::kListed;
    case lister::ListRequest::kRefused:
      std::cerr << "zapmark-list: " << parsed.problem << "\n"
                << "Try 'zapmark-list --help' for more information.\n";
      return lister::kBadUsage;
    case lister::ListRequest::kList:
    case lister::ListRequest::kPreview:
      break;
  }
  host::NativeFileSystem files;
  host::SteadyClock clock;
  // The order matters: a board with --check has to be caught before the plain board test, which
  // would list it instead.
  int status =
      parsed.request == lister::ListRequest::kPreview
          ? lister::PreviewRun(parsed.zapmarkArguments, parsed.options.strict, files, std::cout)
      : parsed.options.everyConference && parsed.options.check
          ? lister::CheckBoard(parsed.options, files, std::cout)
      : parsed.options.everyConference
          ? lister::ListBoard(parsed.options, files, clock, std::cout, std::cerr)
      : parsed.options.check
          ? lister::CheckConference(parsed.options, files, std::cout)
          : lister::ListConference(parsed.options, files, clock, std::cout, std::cerr);
  // Buffered text may fail only when written out, on a full disk for instance, so the flush comes
  // before the stream is tested.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "zapmark-list: cannot write the listing\n";
    return lister::kDataProblem;
  }
  return status;
}
