// One run of the program: its console, its files, its exit status and the ways it ends.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/clock.h"
#include "host/files.h"
#include "host/terminal.h"
#include "runtime/console.h"

namespace runtime {

// The exit statuses a batch file can test. A stop by a failed file operation ends with its
// DOS error number instead (2 to 6, 100, 101, 150 and up).
enum class ExitStatus : int {
  kDone = 0,
  kConferenceRefused = 1,
  kPointerFileNotOpened = 2,
  kUsageShown = 3,
  kFlagRefused = 4,
  kStatusRefused = 5,
  kBackupNotDeleted = 6,  // the job is done, but the old backup could not be deleted
  kMessageRefused = 7,
  kMessageNotFound = 8,  // no record carries the message number; nothing was changed
  // Nothing was changed: another run held the conference, or another program had its pointer
  // file open for writing, for longer than a run waits; or another program kept changing the
  // pointer file while the run read it.
  kConferenceInUse = 9,
  kPointerFileChanged = 9,
  kUserBreak = 255,
};

// The file operations whose failure stops the run with the stop report. Each has its own
// location in the report, so the report says which one failed.
enum class GuardedOperation {
  kLockPointerFile,
  kWatchPointerFile,
  kCreateWorkFile,
  kLockWorkFile,
  kEndOfFileTest,
  kReadRecords,
  kWriteRecords,
  kCutWorkFile,   // the work file cut to the whole records it must hold
  kReadWorkFile,  // a pass again reads the work file, to write only what differs
  kSyncWorkFile,
  kCheckPointerFile,  // that nothing changed the pointer file while the run read it
  kClosePointerFile,
  kCloseWorkFile,
  kKeepBackup,  // the old records take the backup name
  kPublish,     // the new records take the pointer file's name
  kSyncDirectory,
  kWatchWriters,  // other programs' opens of the new pointer file for writing are noticed
  kGiveNameBack,  // a writer opened the old pointer file: it takes the name back
  // Another program made a new pointer file while no file bore the name, between the two
  // renames of a publish where the host cannot replace an open file: every file stays.
  kPointerNameTaken,
};

// Where a stop happened and what the run was doing there, as the README and the manual page
// tell a sysop who meets the report.
struct StopPlace {
  GuardedOperation operation;
  std::string_view location;  // "XXXX:XXXX"
  std::string_view doing;     // "creating the work file"
};

// Every guarded operation's place, one each.
extern const StopPlace kStopPlaces[19];

// "XXXX:XXXX", fixed for each guarded operation.
std::string_view StopLocation(GuardedOperation operation);

// "Runtime error 005 at 0003:0129." CR LF
std::string StopReport(host::DosError error, GuardedOperation operation);

// A run ends in one way, whatever ends it: the run's undo first, while everything it puts back
// is still in place; then the break key given back and the end's own words (a stop's report,
// the "^C" of a break, the closing lines of the normal end); then the end unwinds to the top
// of the run (Carry), which returns the exit status to the program's entry, which exits with
// it. No step ends the process itself, so the preview runs zapmark's own steps (CarryPart)
// and learns how they would end.
class Run {
 public:
  Run(host::Terminal& terminal, host::FileSystem& files, host::Clock& clock)
      : terminal_(terminal),
        files_(files),
        clock_(clock),
        console_(terminal, [this] { EndAtBreak(); }) {}

  Console& console() { return console_; }
  host::FileSystem& files() { return files_; }
  host::Terminal& terminal() { return terminal_; }
  host::Clock& clock() { return clock_; }

  // Carries out the whole run and returns the exit status with which it ended: where a step
  // ends it (End, EndNormally, FatalFileStop, a break), the end unwinds to here; where the
  // steps return, the run ends normally.
  int Carry(const std::function<void()>& steps);
  // Carries out a part of the run: returns the exit status where the run ended within it, as
  // Carry does, and nothing where the steps return and the run goes on.
  std::optional<int> CarryPart(const std::function<void()>& steps);

  // What puts back a change the run made before it was sure to succeed: every end of the run
  // (a stop, a refusal, a break) runs it first, until the run clears it (an empty one) once
  // the change is for good.
  void SetUndo(std::function<void()> undo) { undo_ = std::move(undo); }

  // Records the status with which the run ends at its normal end, and goes on.
  void SetExitStatus(ExitStatus status) { exitStatus_ = status; }
  ExitStatus exitStatus() const { return exitStatus_; }

  // Ends the run at once: nothing more runs and nothing more is written.
  [[noreturn]] void End(ExitStatus status);
  // The normal end: the closing lines, then the end with the run exit status.
  [[noreturn]] void EndNormally();
  // Ends the run after a guarded file operation failed: the stop report alone, on standard
  // output, and the error number as the exit status. Only the run's undo is undone.
  [[noreturn]] void FatalFileStop(host::DosError error, GuardedOperation operation);

  // Stops the run when a guarded operation did not succeed.
  void Guard(host::DosError error, GuardedOperation operation) {
    if (error != host::kDone) {
      FatalFileStop(error, operation);
    }
  }

 private:
  // A break the console acts on: "^C", and the end with kUserBreak.
  [[noreturn]] void EndAtBreak();
  // Every end: the undo, the break key given back, a stop's report, the unwinding.
  [[noreturn]] void Unwind(int status, std::string_view report);
  void RunUndo();

  host::Terminal& terminal_;
  host::FileSystem& files_;
  host::Clock& clock_;
  std::function<void()> undo_;
  Console console_;
  ExitStatus exitStatus_ = ExitStatus::kDone;
};

}  // namespace runtime
