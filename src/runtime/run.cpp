#include "runtime/run.h"

#include <cstdlib>

namespace runtime {

std::string_view StopLocation(GuardedOperation operation) {
  switch (operation) {
    case GuardedOperation::kLockPointerFile:
      return "0003:00F4";
    case GuardedOperation::kWatchPointerFile:
      return "0003:0151";
    case GuardedOperation::kCreateWorkFile:
      return "0003:0129";
    case GuardedOperation::kLockWorkFile:
      return "0003:013E";
    case GuardedOperation::kEndOfFileTest:
      return "0003:01B6";
    case GuardedOperation::kReadRecords:
      return "0003:01D8";
    case GuardedOperation::kWriteRecords:
      return "0003:0203";
    case GuardedOperation::kCutWorkFile:
      return "0003:021E";
    case GuardedOperation::kSyncWorkFile:
      return "0004:0030";
    case GuardedOperation::kCheckPointerFile:
      return "0004:0019";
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
    case GuardedOperation::kHoldOffWriters:
      return "0004:0084";
    case GuardedOperation::kGiveNameBack:
      return "0004:0131";
  }
  return "0000:0000";
}

std::string StopReport(host::DosError error, GuardedOperation operation) {
  std::string number = std::to_string(error);
  std::string report = "Runtime error ";
  report.append(number.size() < 3 ? 3 - number.size() : 0, '0');
  report += number;
  report += " at ";
  report += StopLocation(operation);
  report += ".\r\n";
  return report;
}

void Run::End(ExitStatus status) {
  terminal_.GiveBackBreak();
  terminal_.Exit(static_cast<int>(status));
  // Exit never returns; this only tells the compiler so.
  // cppcheck-suppress unreachableCode
  std::abort();
}

void Run::FatalFileStop(host::DosError error, GuardedOperation operation) {
  terminal_.GiveBackBreak();
  terminal_.WriteStandardOutput(StopReport(error, operation));
  terminal_.Exit(error);
  // cppcheck-suppress unreachableCode
  std::abort();
}

}  // namespace runtime
