// Opening a conference for a run: its directory, the lock, the pointer file and the work
// file beside it, the refusals when they cannot be had, and starting over from the lock.
#include "msgbase/open_files.h"

#include "host/dos_names.h"
#include "msgbase/conference_lock.h"
#include "msgbase/pointer_record.h"

namespace msgbase {
namespace {

using runtime::GuardedOperation;

// The pointer file, or the directory that should hold it, cannot be opened.
[[noreturn]] void RefuseUnopenedPointerFile(const ConferenceFiles& files, runtime::Run& run) {
  run.console().BellLine();
  run.console().WriteLine("Error: Unable to open conference pointer file - " + files.pointerName);
  run.console().WriteLine();
  run.End(runtime::ExitStatus::kPointerFileNotOpened);
}

// Locks the conference and opens its pointer file, or refuses.
void OpenPointerFile(const cmdline::RunOptions& options, ConferenceFiles& files,
                     runtime::Run& run) {
  LockRequest request{
      .directory = files.directory,
      .name = files.pointerIn,
      .recordSize = kRecordSize,
      .access = FileAccess::kForUpdate,
      .mode = host::LockMode::kExclusive,
      .whileWaiting =
          [&] {
            // The waiting line is shown once a run, however often the run waits.
            if (!files.waitShown) {
              run.console().WriteLine("Conference " + runtime::Decimal(options.conference) +
                                      " is in use; waiting up to " +
                                      runtime::Decimal(kLockWaitMilliseconds / 1000) + " seconds.");
              files.waitShown = true;
            }
            run.console().ActOnBreak();
          },
      .holdOffWriters = true,
      .since = files.firstTry,
  };
  LockOutcome outcome = LockOutcome::kNotOpened;
  host::DosError openError = host::kDone;
  run.Guard(OpenLocked(run.files(), run.clock(), request, files.pointer, files.pointerLock, outcome,
                       openError),
            GuardedOperation::kLockPointerFile);
  if (outcome == LockOutcome::kNotOpened) {
    RefuseUnopenedPointerFile(files, run);
  }
  if (outcome == LockOutcome::kInUse) {
    run.console().BellLine();
    run.console().WriteLine("Error: Conference in use - " + runtime::Decimal(options.conference));
    run.console().WriteLine();
    run.End(runtime::ExitStatus::kConferenceInUse);
  }
}

// The work file beside the pointer file, new or emptied, and locked: once it is the pointer
// file, the lock is already on it.
void CreateWorkFile(ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();
  run.Guard(fs.CreateLike(files.directory, files.workIn, files.pointer, files.work),
            GuardedOperation::kCreateWorkFile);
  bool taken = false;
  run.Guard(fs.TryLock(files.work, host::LockMode::kExclusive, files.workLock, taken),
            GuardedOperation::kLockWorkFile);
  if (!taken) {
    run.FatalFileStop(host::kAccessDenied, GuardedOperation::kLockWorkFile);
  }
}

}  // namespace

void RemoveWorkFile(ConferenceFiles& files, runtime::Run& run) {
  if (files.work.IsOpen()) {
    static_cast<void>(run.files().Close(files.work));
  }
  static_cast<void>(run.files().Delete(files.directory, files.workIn));
}

// The conference is let go for a moment: the other program may be another run's rotation, or
// a board node busy with it.
void StartOver(const cmdline::RunOptions& options, ConferenceFiles& files, runtime::Run& run,
               int pass) {
  host::FileSystem& fs = run.files();
  RemoveWorkFile(files, run);
  if (files.pointer.IsOpen()) {
    static_cast<void>(fs.Close(files.pointer));
  }
  fs.Unlock(files.workLock);
  fs.Unlock(files.pointerLock);
  run.clock().Sleep(kPauseBeforePassingAgainMilliseconds * pass);
  run.console().ActOnBreak();
  OpenPointerFile(options, files, run);
  CreateWorkFile(files, run);
}

ConferenceFiles OpenConferenceFiles(const cmdline::RunOptions& options, runtime::Run& run) {
  ConferenceFiles files;
  // 1-4. The conference locked and its existing pointer file open, or the refusal.
  files.stem = BuildConferenceStem(options.conference);
  files.pointerName = ConferenceFileName(options.mainDirectory, files.stem, kPointerExtension);
  files.workName = ConferenceFileName(options.mainDirectory, files.stem, kWorkExtension);
  files.backupName = ConferenceFileName(options.mainDirectory, files.stem, kBackupExtension);
  // The directory is found once, and the three names within it: nothing done to the path
  // later sends an operation of the run elsewhere. New names take the pointer file's case.
  host::FileSystem& fs = run.files();
  DosPath pointerPath = SplitDosName(files.pointerName);
  if (fs.OpenDirectory(pointerPath.directory, files.directory) != host::kDone) {
    RefuseUnopenedPointerFile(files, run);
  }
  files.pointerIn = fs.NameIn(files.directory, pointerPath.leaf, {});
  // A root run in a board's directory works with the board's rights from here on.
  if (fs.ActAsOwner(files.directory, files.pointerIn) != host::kDone) {
    RefuseUnopenedPointerFile(files, run);
  }
  files.workIn = fs.NameIn(files.directory, SplitDosName(files.workName).leaf, files.pointerIn);
  std::string backupLeaf = SplitDosName(files.backupName).leaf;
  files.backupStored = fs.NameIn(files.directory, backupLeaf, files.pointerIn);
  files.backupIn = host::SpellLike(backupLeaf, files.pointerIn);
  files.firstTry = run.clock().Milliseconds();
  OpenPointerFile(options, files, run);
  // 5-6. The work file beside it, new or emptied.
  CreateWorkFile(files, run);
  return files;
}

}  // namespace msgbase
