// The end of a run: the stop report, the table of stop places, the undo, the closing lines and
// the unwinding to the top of the run.
#include "runtime/run.h"

namespace runtime {
namespace {

// A run's end on its way to the top of the run, its words written. Only this file throws it
// and catches it: no step of a run can stop the end on its way, nor end the run another way.
struct Ended {
  int status;
};

}  // namespace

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
  // Rows are matched by their operation, not by index: the table's order differs from the enum's,
  // where kWatchPointerFile comes second and not fourth.
  for (const StopPlace& place : kStopPlaces) {
    if (place.operation == operation) {
      return place.location;
    }
  }
  // Reached only by an operation that has no row in the table.
  return "0000:0000";
}

std::string StopReport(host::DosError error, GuardedOperation operation) {
  std::string number = std::to_string(error);
  std::string report = "Runtime error ";
  // Pads to three digits: 5 becomes "005", while 100 stays as it is. The size test keeps the
  // unsigned subtraction from wrapping on a longer number.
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
  // A moved-from std::function has an unspecified value, so it is emptied explicitly, and before
  // the call: an undo that itself ends the run then finds nothing left to run.
  undo_ = nullptr;
  if (undo) {
    undo();
  }
}

int Run::Carry(const std::function<void()>& steps) {
  std::optional<int> ended = CarryPart([&] {
    steps();
    EndNormally();
  });
  return ended.value_or(static_cast<int>(exitStatus_));
}

std::optional<int> Run::CarryPart(const std::function<void()>& steps) {
  try {
    steps();
  } catch (const Ended& ended) {
    return ended.status;
  } catch (...) {
    // Anything else thrown (the memory run out) is no end of the run's, and no status can say
    // it: it goes on up and ends the program as it would have. Caught here first, it has
    // unwound the steps, so that whatever they hold is let go and whatever they changed is put
    // back by its owner as it goes (the update's transaction rolls itself back), and the break
    // key is given back.
    terminal_.GiveBackBreak();
    throw;
  }
  return std::nullopt;
}

void Run::End(ExitStatus status) {
  Unwind(static_cast<int>(status), {});
}

void Run::EndNormally() {
  console_.BellLine();
  console_.WriteLine("Thank you for using ZAPMARK.");
  console_.WriteLine();
  End(exitStatus_);
}

void Run::FatalFileStop(host::DosError error, GuardedOperation operation) {
  Unwind(error, StopReport(error, operation));
}

// A user break ends the run between two statements, never inside a file operation: the
// keystrokes typed ahead are dropped, "^C" is shown, and the run ends with 255.
void Run::EndAtBreak() {
  RunUndo();
  terminal_.DiscardPendingInput();
  terminal_.WriteConsole("^C\r\n");
  Unwind(static_cast<int>(ExitStatus::kUserBreak), {});
}

// The undo runs first, while everything it puts back is still in place; the frames the end
// unwinds through hold nothing that writes a file.
void Run::Unwind(int status, std::string_view report) {
  RunUndo();
  terminal_.GiveBackBreak();
  if (!report.empty()) {
    terminal_.WriteStandardOutput(report);
  }
  throw Ended{status};
}

}  // namespace runtime
