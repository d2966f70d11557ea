// The completion report: what a run that succeeded did, restated from its options.
#include "msgbase/report.h"

#include <string>

namespace msgbase {

// Built from the options alone, without a look at the records, so a flag that already had the
// requested value is reported the same way.
void CompletionReport(const cmdline::RunOptions& options, runtime::Console& console) {
  console.WriteLine();
  console.WriteLine("ZAPMARK operations done.");
  console.BellLine();
  std::string line = "The ";
  line += options.flagLetter;
  line += " message flag in conference " + runtime::Decimal(options.conference);
  // Message 0 stands for no single message: the number is left out and the verb turns plural.
  if (options.message != 0) {
    line += " for message " + runtime::Decimal(options.message) + " is ";
  } else {
    line += " are ";
  }
  line += "now ";
  switch (options.status) {
    case 2:
      line += "toggled.";
      break;
    case 1:
      line += "set to ON";
      break;
    // Status 0 ends up here.
    default:
      line += "set to OFF";
      break;
  }
  console.WriteLine(line);
  console.WriteLine();
}

}  // namespace msgbase
