// The end of a run: the stop report, the table of stop places, the undo, the exit.
#include "runtime/run.h"

#include <cstdlib>

namespace runtime {

const StopPlace kStopPlaces[19] = {
    {GuardedOperation::kLockPointerFile, "0003:00F4",
     "locking the conference (its lock file) and taking hold of the pointer file"},
    {GuardedOperation::kCreateWorkFile, "0003:0129", "creating the work file"},
    {GuardedOperation::kLockWorkFile, "0003:013E",
     "taking hold of the work file, to notice other programs' writers of it"},
    {GuardedOperation::kWatchPointerFile, "0003:0151", "noting the pointer file as it stands"},
    {GuardedOperation::kEndOfFileTest, "0003:01B6", "finding the end of the pointer file"},
    {GuardedOperation::kReadRecords, "0003:01D8", "reading the pointer file"},
    {GuardedOperation::kWriteRecords, "0003:0203", "writing the work file"},
    {GuardedOperation::kCutWorkFile, "0003:021E", "cutting the work file to its whole records"},
    {GuardedOperation::kReadWorkFile, "0003:0239",
     "reading the work file back, to write only what another program changed"},
    {GuardedOperation::kCheckPointerFile, "0004:0019",
     "checking that no other program changed the pointer file"},
    {GuardedOperation::kSyncWorkFile, "0004:0030", "flushing the work file to disk"},
    {GuardedOperation::kClosePointerFile, "0004:004B", "closing the pointer file"},
    {GuardedOperation::kCloseWorkFile, "0004:0066", "closing the work file"},
    {GuardedOperation::kWatchWriters, "0004:0084",
     "watching for other programs' writers of the new pointer file"},
    {GuardedOperation::kKeepBackup, "0004:00B5", "giving the old records the backup name"},
    {GuardedOperation::kPublish, "0004:00EA", "giving the new records the pointer file's name"},
    {GuardedOperation::kSyncDirectory, "0004:0112", "flushing the directory to disk"},
    {GuardedOperation::kGiveNameBack, "0004:0131",
     "giving the pointer file's name back to the old file a board had opened"},
    {GuardedOperation::kPointerNameTaken, "0004:0101",
     "giving the new records the pointer file's name, which a board's new file had taken"},
};

std::string_view StopLocation(GuardedOperation operation) {
  for (const StopPlace& place : kStopPlaces) {
    if (place.operation == operation) {
      return place.location;
    }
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

// The undo runs once: whatever it does cannot end the run a second time.
void Run::RunUndo() {
  std::function<void()> undo = std::move(undo_);
  undo_ = nullptr;
  if (undo) {
    undo();
  }
}

void Run::End(ExitStatus status) {
  RunUndo();
  terminal_.GiveBackBreak();
  terminal_.Exit(static_cast<int>(status));
  // Exit never returns; this only tells the compiler so.
  // cppcheck-suppress unreachableCode
  std::abort();
}

void Run::FatalFileStop(host::DosError error, GuardedOperation operation) {
  RunUndo();
  terminal_.GiveBackBreak();
  terminal_.WriteStandardOutput(StopReport(error, operation));
  terminal_.Exit(error);
  // cppcheck-suppress unreachableCode
  std::abort();
}

}  // namespace runtime
