// Opening a conference for a run: its directory, the lock, the pointer file and the work
// file beside it, the refusals when they cannot be had, and starting over from the lock.
#include "msgbase/open_files.h"

#include <algorithm>
#include <utility>

#include "host/dos_names.h"
#include "msgbase/conference_lock.h"
#include "msgbase/gap_note.h"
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
      .lockName = files.lockIn,
      .recordSize = kRecordSize,
      .access = FileAccess::kForUpdate,
      .whileWaiting = [&] { WhileWaiting(options, files, run); },
      .beforeTryingAgain = [&] { run.console().ActOnBreak(); },
      .watchWriters = true,
      .since = files.firstTry,
  };
  LockOutcome outcome = LockOutcome::kNotOpened;
  host::DosError openError = host::kDone;
  run.Guard(OpenLocked(run.files(), run.clock(), request, files.pointer, files.pointerLock,
                       files.conferenceLock, outcome, openError),
            GuardedOperation::kLockPointerFile);
  if (outcome == LockOutcome::kNotOpened) {
    RefuseUnopenedPointerFile(files, run);
  }
  if (outcome == LockOutcome::kInUse) {
    RefuseConferenceInUse(options, run);
  }
  // A publish that a board's new pointer file cut short left every file for the sysop to
  // join: no run goes on over them, and none takes the work file or the set-aside backup for
  // a leftover. A note whose names have changed since is taken away.
  host::FileSystem& fs = run.files();
  host::Notes* notes = fs.Can().notes;
  std::string note = notes != nullptr ? notes->NoteIn(files.directory, files.lockIn) : "";
  if (GapLeft(fs, files.directory, note, files.pointerIn, files.workIn, files.backupStored)) {
    run.FatalFileStop(host::kAccessDenied, GuardedOperation::kPointerNameTaken);
  }
  if (!note.empty()) {
    static_cast<void>(notes->LeaveNote(files.conferenceLock, {}));
  }
}

// Puts right what a run killed before it was sure of its result left (FindLeftByKilledRun).
// A run killed between its link and its exchange, or while it gave the pointer name back, left
// the old records' second name as the backup: it goes, as does one left as the work name by a
// run killed between the link and the rename of giving the name back. One killed between setting
// the previous backup aside and publishing left it under the aside name: it takes the backup name
// back. One killed after the publish left it beside the new backup: it goes. Where a rename can
// only claim a name by creating an empty file there first (no links, no no-replace rename), a run
// killed in between left that empty file under the backup name: the previous backup replaces
// it. Nothing here can fail the run.
// Returns whether the pointer name went back to the old records, whose file the run must then
// open anew.
bool TakeBackLeftBackup(ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();
  const host::Directory& in = files.directory;
  LeftByKilledRun left = FindLeftByKilledRun(files, fs);
  if (left.publishUndone) {
    // The old records take the pointer name back, the killed run's new records the work name,
    // which then goes; the old records' backup name is then a second name of the pointer file.
    if (fs.Rename(in, files.workIn, files.pointerIn, host::RenameMode::kExchange) != host::kDone) {
      return false;
    }
    static_cast<void>(fs.Delete(in, files.workIn));
  }
  if (left.asideIsPointer) {
    static_cast<void>(fs.Delete(in, files.asideIn));
  }
  if (left.backupIsPointer) {
    static_cast<void>(fs.Delete(in, files.backupStored));
  }
  if (left.workIsPointer) {
    static_cast<void>(fs.Delete(in, files.workIn));
  }
  switch (left.aside) {
    case LeftByKilledRun::Aside::kTakesBackupName:
      static_cast<void>(
          fs.Rename(in, files.asideIn, files.backupStored, host::RenameMode::kNoReplace));
      break;
    case LeftByKilledRun::Aside::kReplacesBackup:
      static_cast<void>(
          fs.Rename(in, files.asideIn, files.backupStored, host::RenameMode::kReplace));
      break;
    case LeftByKilledRun::Aside::kGoes:
      static_cast<void>(fs.Delete(in, files.asideIn));
      break;
    case LeftByKilledRun::Aside::kNone:
    case LeftByKilledRun::Aside::kInTheWay:
      break;
  }
  return left.publishUndone;
}

}  // namespace

LeftByKilledRun FindLeftByKilledRun(const ConferenceFiles& files, host::FileSystem& fs) {
  LeftByKilledRun left;
  if (!files.AsideNameIsOwn()) {
    return left;
  }
  const host::Directory& in = files.directory;
  host::FileFacts pointer;
  host::FileFacts backup;
  host::FileFacts aside;
  if (fs.Inspect(in, files.pointerIn, pointer) != host::kDone || !pointer.exists ||
      !pointer.regular) {
    return left;
  }
  // A name that leads to the pointer file itself is no backup: only a kill leaves one. Where
  // the host tells no file's identity (Windows), no name is taken for another's.
  bool identified = pointer.identity != host::FileIdentity{};
  auto secondName = [&](const host::FileFacts& facts) {
    return identified && facts.exists && facts.regular && !facts.link &&
           facts.identity == pointer.identity;
  };
  bool backupThere = fs.Inspect(in, files.backupStored, backup) == host::kDone && backup.exists;
  bool asideThere = fs.Inspect(in, files.asideIn, aside) == host::kDone && aside.exists;
  left.backupIsPointer = backupThere && secondName(backup);
  left.asideIsPointer = asideThere && secondName(aside);
  // Names cut so short that the work name is the pointer name are one name, never a second.
  host::FileFacts work;
  left.workIsPointer = files.workIn != files.pointerIn && files.workIn != files.backupStored &&
                       files.workIn != files.asideIn &&
                       fs.Inspect(in, files.workIn, work) == host::kDone && secondName(work);
  // The old records under both the work name and the backup name: a run killed between its
  // exchange and being sure. Written after the new records' last write (a write the new
  // records lack), while the new records were not written since they took the pointer name:
  // the old records take it back. Where either was written since, the new records keep it.
  // Written means that their last change was a write, which stamps both times alike; a link
  // or a rename since (a second name made by hand, the run's own exchange) stamps the change
  // time alone. Two runs within one tick of the clock leave equal times, which tell nothing:
  // the old records must be strictly the later.
  if (identified && backupThere && !left.backupIsPointer && backup.regular && !backup.link &&
      files.workIn != files.pointerIn && files.workIn != files.backupStored &&
      fs.Inspect(in, files.workIn, work) == host::kDone && work.exists && work.regular &&
      !work.link && work.identity == backup.identity && pointer.modified != 0 &&
      backup.modified != 0 && backup.modified > pointer.modified &&
      backup.modified == backup.changed && pointer.modified < pointer.changed) {
    left.publishUndone = true;
    left.backupIsPointer = true;  // once the old records bear the pointer name again
  }
  if (!asideThere || left.asideIsPointer) {
    return left;
  }
  // Anything but a regular file under the aside name (a directory, a FIFO, a link) is no
  // backup a run set aside: it stays where it is, and the rotation stops before it.
  if (!aside.regular || aside.link) {
    left.aside = LeftByKilledRun::Aside::kInTheWay;
    return left;
  }
  if (!backupThere || left.backupIsPointer) {
    left.aside = LeftByKilledRun::Aside::kTakesBackupName;
  } else if (backup.regular && !backup.link && backup.size == 0) {
    left.aside = LeftByKilledRun::Aside::kReplacesBackup;
  } else if (aside.regular && !aside.link && !aside.readOnly) {
    left.aside = LeftByKilledRun::Aside::kGoes;
  } else {
    left.aside = LeftByKilledRun::Aside::kInTheWay;
  }
  return left;
}

void WhileWaiting(const cmdline::RunOptions& options, ConferenceFiles& files, runtime::Run& run) {
  if (!files.waitShown) {
    run.console().WriteLine("Conference " + runtime::Decimal(options.conference) +
                            " is in use; waiting up to " +
                            runtime::Decimal(kLockWaitMilliseconds / 1000) + " seconds.");
    files.waitShown = true;
  }
  run.console().ActOnBreak();
}

bool WaitIsOver(const ConferenceFiles& files, runtime::Run& run) {
  return run.clock().Milliseconds() - files.firstTry >= kLockWaitMilliseconds;
}

void RefuseConferenceInUse(const cmdline::RunOptions& options, runtime::Run& run) {
  run.console().BellLine();
  run.console().WriteLine("Error: Conference in use - " + runtime::Decimal(options.conference));
  run.console().WriteLine();
  run.End(runtime::ExitStatus::kConferenceInUse);
}

void RefuseChangedPointerFile(ConferenceFiles& files, runtime::Run& run, WorkFileEnd workFile) {
  run.console().BellLine();
  run.console().WriteLine("Error: Conference pointer file changed during the run - " +
                          files.pointerName);
  run.console().WriteLine();
  if (workFile == WorkFileEnd::kRemove) {
    RemoveWorkFile(files, run);
  }
  run.End(runtime::ExitStatus::kPointerFileChanged);
}

void CreateWorkFile(ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();
  run.Guard(fs.CreateLike(files.directory, files.workIn, files.pointer, files.work),
            GuardedOperation::kCreateWorkFile);
  run.Guard(fs.Hold(files.work, files.workLock), GuardedOperation::kLockWorkFile);
  files.workFresh = true;
}

bool AsideNameBlocked(const ConferenceFiles& files, runtime::Run& run) {
  host::FileFacts aside;
  return files.AsideNameIsOwn() &&
         run.files().Inspect(files.directory, files.asideIn, aside) == host::kDone &&
         aside.exists && !aside.regular;
}

void PutPreviousBackupBack(ConferenceFiles& files, runtime::Run& run) {
  if (files.backupAside) {
    files.backupAside = false;
    files.backupDealtWith = false;
    static_cast<void>(run.files().Rename(files.directory, files.asideIn, files.backupStored,
                                         host::RenameMode::kNoReplace));
  }
}

void RemoveWorkFile(ConferenceFiles& files, runtime::Run& run) {
  if (files.work.IsOpen()) {
    static_cast<void>(run.files().Close(files.work));
  }
  static_cast<void>(run.files().Delete(files.directory, files.workIn));
}

// The conference is let go for a moment: the other program may be another run's rotation, or
// a board node busy with it. A pause that would outlast the wait is not made.
void StartOver(const cmdline::RunOptions& options, ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();
  // Once another run holds the conference, the work name may be that run's: only this run's own
  // work file goes. That run may have published, and its backup then stands where the
  // previous one would take its name back: the previous one is dealt with as a killed run's.
  const bool lockLost = std::exchange(files.lockLost, false);
  bool leads = false;
  if (!lockLost ||
      (fs.LeadsTo(files.directory, files.workIn, files.workLock, leads) == host::kDone && leads)) {
    RemoveWorkFile(files, run);
  } else if (files.work.IsOpen()) {
    static_cast<void>(fs.Close(files.work));
  }
  PutPreviousBackupBack(files, run);
  run.SetUndo(nullptr);
  if (files.pointer.IsOpen()) {
    static_cast<void>(fs.Close(files.pointer));
  }
  fs.Unlock(files.workLock);
  fs.Unlock(files.pointerLock);
  fs.Unlock(files.conferenceLock);
  ++files.startsOver;
  std::int64_t left = kLockWaitMilliseconds - (run.clock().Milliseconds() - files.firstTry);
  run.clock().Sleep(std::max<std::int64_t>(
      0, std::min(left, kPauseBeforeStartingOverMilliseconds * files.startsOver)));
  run.console().ActOnBreak();
  OpenPointerFile(options, files, run);
  if (lockLost) {
    TakeBackLeftBackup(files, run);
  }
  CreateWorkFile(files, run);
}

namespace {

// The conference's directory found, the process acting as its owner, and the names of the
// conference's files within it; false where the directory cannot be had.
bool FindConference(const cmdline::RunOptions& options, runtime::Run& run, ConferenceFiles& files) {
  files.stem = BuildConferenceStem(options.conference);
  files.pointerName = ConferenceFileName(options.mainDirectory, files.stem, kPointerExtension);
  files.workName = ConferenceFileName(options.mainDirectory, files.stem, kWorkExtension);
  files.backupName = ConferenceFileName(options.mainDirectory, files.stem, kBackupExtension);
  // The directory is found once, and the three names within it: nothing done to the path
  // later sends an operation of the run elsewhere. New names take the pointer file's case.
  host::FileSystem& fs = run.files();
  DosPath pointerPath = SplitDosName(files.pointerName);
  if (fs.OpenDirectory(pointerPath.directory, files.directory) != host::kDone) {
    return false;
  }
  files.pointerIn = fs.NameIn(files.directory, pointerPath.leaf, {});
  // A root run in a board's directory works with the board's rights from here on.
  if (fs.ActAsOwner(files.directory, files.pointerIn) != host::kDone) {
    return false;
  }
  files.workIn = fs.NameIn(files.directory, SplitDosName(files.workName).leaf, files.pointerIn);
  std::string backupLeaf = SplitDosName(files.backupName).leaf;
  files.backupStored = fs.NameIn(files.directory, backupLeaf, files.pointerIn);
  files.backupIn = host::SpellLike(backupLeaf, files.pointerIn);
  files.asideIn = fs.NameIn(
      files.directory,
      SplitDosName(ConferenceFileName(options.mainDirectory, files.stem, kSetAsideExtension)).leaf,
      files.pointerIn);
  files.lockIn = fs.NameIn(
      files.directory,
      SplitDosName(ConferenceFileName(options.mainDirectory, files.stem, kLockExtension)).leaf,
      files.pointerIn);
  if (files.lockIn == files.pointerIn || files.lockIn == files.workIn ||
      files.lockIn == files.backupIn || files.lockIn == files.backupStored ||
      files.lockIn == files.asideIn) {
    files.lockIn.clear();
  }
  return true;
}

// 1-4 of a run's open: the names, the directory found once, the run's rights there, and the
// conference locked with its existing pointer file open, or the refusal.
ConferenceFiles LockConference(const cmdline::RunOptions& options, runtime::Run& run) {
  ConferenceFiles files;
  if (!FindConference(options, run, files)) {
    RefuseUnopenedPointerFile(files, run);
  }
  files.firstTry = run.clock().Milliseconds();
  OpenPointerFile(options, files, run);
  return files;
}

// What creating the work file would fail with, found by looking only: something in its place
// that is a link, not a regular file, read-only, or the pointer file under a second name, or a
// directory the run may not make a file in (each 5, as CreateLike gives it).
host::DosError WorkFileCreationError(ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();
  host::FileFacts work;
  host::DosError error = fs.Inspect(files.directory, files.workIn, work);
  if (error == host::kDone && work.exists && FindLeftByKilledRun(files, fs).workIsPointer) {
    work = host::FileFacts{};  // a second name of the pointer file, which the run removes first
  }
  if (error == host::kDone && work.link) {
    error = host::kAccessDenied;  // never followed
  } else if (error == host::kDone && work.exists) {
    bool leads = false;
    error = !work.regular || work.readOnly
                ? host::kAccessDenied
                : fs.LeadsTo(files.directory, files.workIn, files.pointerLock, leads);
    if (error == host::kDone && leads) {
      error = host::kAccessDenied;
    }
  }
  host::FileFacts folder;
  if (error == host::kDone) {
    error = fs.Inspect(files.directory, ".", folder);
  }
  if (error == host::kDone && !folder.mayWrite) {
    error = host::kAccessDenied;
  }
  return error;
}

}  // namespace

ConferenceFiles OpenConferenceFiles(const cmdline::RunOptions& options, runtime::Run& run) {
  ConferenceFiles files = LockConference(options, run);
  if (TakeBackLeftBackup(files, run)) {
    // The pointer name leads to the old records again: their file is the one to open.
    host::FileSystem& fs = run.files();
    static_cast<void>(fs.Close(files.pointer));
    fs.Unlock(files.pointerLock);
    fs.Unlock(files.conferenceLock);
    OpenPointerFile(options, files, run);
  }
  // 5-6. The work file beside it, new or emptied.
  CreateWorkFile(files, run);
  return files;
}

ConferenceFiles OpenConferenceFilesDry(const cmdline::RunOptions& options, runtime::Run& run) {
  ConferenceFiles files = LockConference(options, run);
  host::DosError creating = WorkFileCreationError(files, run);
  host::FileSystem& fs = run.files();
  fs.Unlock(files.pointerLock);
  fs.Unlock(files.conferenceLock);
  static_cast<void>(fs.Close(files.pointer));
  if (creating != host::kDone) {
    fs.CloseDirectory(files.directory);
  }
  run.Guard(creating, GuardedOperation::kCreateWorkFile);
  return files;
}

Tidied TidyAfterUnfinishedRun(const cmdline::RunOptions& options, runtime::Run& run,
                              std::optional<host::FileIdentity> newRecords) {
  ConferenceFiles files;
  if (!FindConference(options, run, files)) {
    return Tidied::kUnknown;
  }
  LockRequest request{
      .directory = files.directory,
      .name = files.pointerIn,
      .lockName = files.lockIn,
      .recordSize = kRecordSize,
      .access = FileAccess::kForUpdate,
      .whileWaiting = [] {},
      .since = run.clock().Milliseconds() - (kLockWaitMilliseconds - kTidyWaitMilliseconds),
  };
  LockOutcome outcome = LockOutcome::kNotOpened;
  host::DosError openError = host::kDone;
  bool locked = OpenLocked(run.files(), run.clock(), request, files.pointer, files.pointerLock,
                           files.conferenceLock, outcome, openError) == host::kDone &&
                outcome == LockOutcome::kLocked;
  // Where the new records are is asked of the files in any case: a conference that another
  // program holds (another run, or a board holding the lock file) only keeps the tidying off.
  host::FileFacts pointer;
  if (run.files().Inspect(files.directory, files.pointerIn, pointer) != host::kDone) {
    return Tidied::kUnknown;
  }
  bool published = newRecords && pointer.exists && pointer.identity == *newRecords;
  if (!locked) {
    // Another run, or the next one, takes care of the names.
    return published ? Tidied::kPublished : Tidied::kUnchanged;
  }
  if (TakeBackLeftBackup(files, run)) {
    published = false;  // a board's write into the old records took the pointer name back
  }
  if (published) {
    return Tidied::kPublished;  // a work name left holds the old records: the next run's
  }
  static_cast<void>(run.files().Delete(files.directory, files.workIn));
  return Tidied::kUnchanged;
}

}  // namespace msgbase
