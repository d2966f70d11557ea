/*
 * Ends a run either with an exit status or with a runtime error report. For a file error, the
 * failed operation is mapped to a fixed location, which is joined with the error number into one
 * line for standard output, and that number becomes the exit status. Both ways give the break key
 * back first, because nothing after Exit runs.
 */
#include "app/run.h"

#include <cstdio>
#include <cstdlib>

namespace app {

std::string_view StopLocation(GuardedOperation operation) {
  switch (operation) {
    case GuardedOperation::kCreateWorkFile:
      return "0003:0129";
    case GuardedOperation::kEndOfFileTest:
      return "0003:01B6";
    case GuardedOperation::kReadRecords:
      return "0003:01D8";
    case GuardedOperation::kWriteRecords:
      return "0003:0203";
    case GuardedOperation::kSyncWorkFile:
      return "0004:0030";
    case GuardedOperation::kClosePointerFile:
      return "0004:004B";
    case GuardedOperation::kCloseWorkFile:
      return "0004:0066";
    case GuardedOperation::kKeepBackup:
      return "0004:00B5";
    case GuardedOperation::kPublish:
      return "0004:00EA";
    case GuardedOperation::kSyncDirectory:
      return "0004:0112";
  }
  // Reached only by a value outside the enumeration.
  return "0000:0000";
}

std::string StopReport(host::DosError error, GuardedOperation operation) {
  char number[16];
  // Padding to three digits turns error 5 into "005", while 100 stays as it is.
  std::snprintf(number, sizeof number, "%03d", error);
  std::string report = "Runtime error ";
  report += number;
  report += " at ";
  report += StopLocation(operation);
  report += ".\r\n";
  return report;
}

void Run::End(ExitStatus status) {
  terminal_.GiveBackBreak();
  terminal_.Exit(static_cast<int>(status));
  std::abort();  // Exit never returns; this only tells the compiler so
}

void Run::FatalFileStop(host::DosError error, GuardedOperation operation) {
  terminal_.GiveBackBreak();
  terminal_.WriteStandardOutput(StopReport(error, operation));
  terminal_.Exit(error);
  std::abort();
}

}  // namespace app
