// The update transaction's begin: the conference's directory, the lock, the pointer file and
// the work file beside it, the refusals when they cannot be had, starting over from the lock
// and the rollback; and what a killed or unfinished run left, put right from the files alone.
#include "msgbase/open_files.h"

#include <string>
#include <string_view>

#include <algorithm>
#include <utility>

#include "host/dos_names.h"
#include "host/other_programs.h"
#include "msgbase/conference_lock.h"
#include "msgbase/gap_note.h"
#include "msgbase/give_back_note.h"
#include "msgbase/pointer_record.h"

namespace msgbase {

using runtime::GuardedOperation;

// The pointer file, or the directory that should hold it, cannot be opened.
void UpdateTransaction::RefuseUnopenedPointerFile() {
  run_.console().BellLine();
  run_.console().WriteLine("Error: Unable to open conference pointer file - " + names_.pointerName);
  run_.console().WriteLine();
  run_.End(runtime::ExitStatus::kPointerFileNotOpened);
}

// Locks the conference and opens its pointer file, or refuses.
void UpdateTransaction::OpenPointerFile() {
  LockRequest request{
      .directory = names_.directory,
      .name = names_.pointerIn,
      .lockName = names_.lockIn,
      .recordSize = kRecordSize,
      .access = host::Access::kForUpdate,
      .whileWaiting = [&] { WhileWaiting(); },
      .beforeTryingAgain = [&] { run_.console().ActOnBreak(); },
      .watchWriters = true,
      .since = firstTry_,
  };
  LockOutcome outcome = LockOutcome::kNotOpened;
  host::DosError openError = host::kDone;
  run_.Guard(OpenLocked(run_.files(), run_.clock(), request, pointer_, pointerWatch_,
                        conferenceLock_, outcome, openError),
             GuardedOperation::kLockPointerFile);
  if (outcome == LockOutcome::kNotOpened) {
    RefuseUnopenedPointerFile();
  }
  if (outcome == LockOutcome::kInUse) {
    RefuseConferenceInUse(options_, run_);
  }
  // A publish that a board's new pointer file cut short left every file for the sysop to
  // join: no run goes on over them, and none takes the work file or the set-aside backup for
  // a leftover. A note whose names have changed since is taken away.
  host::FileSystem& fs = run_.files();
  host::Notes* notes = fs.Can().notes;
  std::string note = notes != nullptr ? notes->NoteIn(names_.directory, names_.lockIn) : "";
  if (GapLeft(fs, names_.directory, note, names_.pointerIn, names_.workIn, names_.backupStored)) {
    run_.FatalFileStop(host::kAccessDenied, GuardedOperation::kPointerNameTaken);
  }
  // A give-back's note is put right with the names a killed run left (TakeBackLeftBackup).
  if (!note.empty() && GiveBackLeft(fs, names_.directory, note, names_.pointerIn,
                                    names_.backupStored) == GiveBack::kNone) {
    static_cast<void>(notes->LeaveNote(conferenceLock_, {}));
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
// it. A run killed while it gave the pointer name back by renames noted so in the lock file:
// the old records under the backup name take the pointer name, and the work name, where it is
// a second name of the new records, goes. Nothing here can fail the run.
// Without the conference's lock, while another program than a run holds it (Unlocked::
// kNoRunUnderWay), only the names go right that a run starting the moment that program lets
// go would put right alike: the old records never take the pointer name back then, since two
// exchanges at once would undo each other.
// Returns whether the pointer name went back to the old records, whose file the run must then
// open anew.
bool UpdateTransaction::TakeBackLeftBackup(Unlocked unlocked) {
  host::FileSystem& fs = run_.files();
  const host::Directory& in = names_.directory;
  LeftByKilledRun left = FindLeftByKilledRun(names_, fs);
  if ((left.publishUndone || left.giveBackUnfinished) && unlocked == Unlocked::kNoRunUnderWay) {
    return false;  // all of it the next run's
  }
  bool synced = true;
  if (left.giveBackUnfinished) {
    // The old records, with the board's write, take the pointer name from the new ones, as the
    // killed run was doing; the note goes once the names are on the disk.
    if (fs.Rename(in, names_.backupStored, names_.pointerIn, host::RenameMode::kReplace) !=
        host::kDone) {
      return false;
    }
    synced = fs.SyncDirectory(in) == host::kDone;
  }
  if (left.giveBackNoted && synced && fs.Can().notes != nullptr) {
    static_cast<void>(fs.Can().notes->LeaveNote(conferenceLock_, {}));
  }
  if (left.publishUndone) {
    // The old records take the pointer name back, the killed run's new records the work name,
    // which then goes; the old records' backup name is then a second name of the pointer file.
    if (fs.Rename(in, names_.workIn, names_.pointerIn, host::RenameMode::kExchange) !=
        host::kDone) {
      return false;
    }
    static_cast<void>(fs.Delete(in, names_.workIn));
  }
  if (left.asideIsPointer) {
    static_cast<void>(fs.Delete(in, names_.asideIn));
  }
  if (left.backupIsPointer) {
    static_cast<void>(fs.Delete(in, names_.backupStored));
  }
  if (left.workIsPointer) {
    static_cast<void>(fs.Delete(in, names_.workIn));
  }
  switch (left.aside) {
    case LeftByKilledRun::Aside::kTakesBackupName:
      static_cast<void>(
          fs.Rename(in, names_.asideIn, names_.backupStored, host::RenameMode::kNoReplace));
      break;
    case LeftByKilledRun::Aside::kReplacesBackup:
      // Without the conference, the empty file under the backup name may be one the board's
      // program that holds the lock file has just made and is filling: it is never replaced
      // then, and the set-aside backup waits for the next run.
      static_cast<void>(fs.Rename(in, names_.asideIn, names_.backupStored,
                                  unlocked == Unlocked::kNoRunUnderWay
                                      ? host::RenameMode::kNoReplace
                                      : host::RenameMode::kReplace));
      break;
    case LeftByKilledRun::Aside::kGoes:
      static_cast<void>(fs.Delete(in, names_.asideIn));
      break;
    case LeftByKilledRun::Aside::kNone:
    case LeftByKilledRun::Aside::kInTheWay:
      break;
  }
  return left.publishUndone || left.giveBackUnfinished;
}

LeftByKilledRun FindLeftByKilledRun(const ConferenceNames& names, host::FileSystem& fs) {
  LeftByKilledRun left;
  if (!names.AsideNameIsOwn()) {
    return left;
  }
  const host::Directory& in = names.directory;
  host::FileFacts pointer;
  host::FileFacts backup;
  host::FileFacts aside;
  if (fs.Inspect(in, names.pointerIn, pointer) != host::kDone || !pointer.exists ||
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
  bool backupThere = fs.Inspect(in, names.backupStored, backup) == host::kDone && backup.exists;
  bool asideThere = fs.Inspect(in, names.asideIn, aside) == host::kDone && aside.exists;
  // A give-back by renames that a killed run noted: the backup name's old records take the
  // pointer name, which the backup name then no longer bears.
  if (host::Notes* notes = fs.Can().notes; notes != nullptr && !names.lockIn.empty()) {
    GiveBack giveBack =
        GiveBackLeft(fs, in, notes->NoteIn(in, names.lockIn), names.pointerIn, names.backupStored);
    left.giveBackNoted = giveBack != GiveBack::kNone;
    left.giveBackUnfinished = giveBack == GiveBack::kUnfinished;
    backupThere = backupThere && !left.giveBackUnfinished;
  }
  left.backupIsPointer = backupThere && secondName(backup);
  left.asideIsPointer = asideThere && secondName(aside);
  // Names cut so short that the work name is the pointer name are one name, never a second.
  host::FileFacts work;
  left.workIsPointer = names.workIn != names.pointerIn && names.workIn != names.backupStored &&
                       names.workIn != names.asideIn &&
                       fs.Inspect(in, names.workIn, work) == host::kDone && secondName(work);
  // The old records under both the work name and the backup name: a run killed between its
  // exchange and being sure. Written after the new records' last write (a write the new
  // records lack), while the new records were not written since they took the pointer name:
  // the old records take it back. Where either was written since, the new records keep it.
  // Written means that their last change was a write, which stamps both times alike; a link
  // or a rename since (a second name made by hand, the run's own exchange) stamps the change
  // time alone. Two runs within one tick of the clock leave equal times, which tell nothing:
  // the old records must be strictly the later.
  if (identified && backupThere && !left.backupIsPointer && backup.regular && !backup.link &&
      names.workIn != names.pointerIn && names.workIn != names.backupStored &&
      fs.Inspect(in, names.workIn, work) == host::kDone && work.exists && work.regular &&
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

void UpdateTransaction::WhileWaiting() {
  if (!waitShown_) {
    run_.console().WriteLine("Conference " + runtime::Decimal(options_.conference) +
                             " is in use; waiting up to " +
                             runtime::Decimal(kLockWaitMilliseconds / 1000) + " seconds.");
    waitShown_ = true;
  }
  run_.console().ActOnBreak();
}

bool UpdateTransaction::WaitIsOver() {
  return run_.clock().Milliseconds() - firstTry_ >= kLockWaitMilliseconds;
}

void RefuseConferenceInUse(const cmdline::RunOptions& options, runtime::Run& run) {
  run.console().BellLine();
  run.console().WriteLine("Error: Conference in use - " + runtime::Decimal(options.conference));
  run.console().WriteLine();
  run.End(runtime::ExitStatus::kConferenceInUse);
}

void UpdateTransaction::RefuseChangedPointerFile(WorkFileEnd workFile) {
  run_.console().BellLine();
  run_.console().WriteLine("Error: Conference pointer file changed during the run - " +
                           names_.pointerName);
  run_.console().WriteLine();
  if (workFile == WorkFileEnd::kRemove) {
    RemoveWorkFile();
  }
  run_.End(runtime::ExitStatus::kPointerFileChanged);
}

void UpdateTransaction::CreateWorkFile() {
  host::FileSystem& fs = run_.files();
  run_.Guard(fs.CreateLike(names_.directory, names_.workIn, pointer_, work_),
             GuardedOperation::kCreateWorkFile);
  run_.Guard(workWatch_.Begin(work_), GuardedOperation::kLockWorkFile);
  workFresh_ = true;
}

bool UpdateTransaction::AsideNameBlocked() {
  host::FileFacts aside;
  return names_.AsideNameIsOwn() &&
         run_.files().Inspect(names_.directory, names_.asideIn, aside) == host::kDone &&
         aside.exists && !aside.regular;
}

void UpdateTransaction::Rollback() {
  if (backupAside_) {
    backupAside_ = false;
    backupDealtWith_ = false;
    static_cast<void>(run_.files().Rename(names_.directory, names_.asideIn, names_.backupStored,
                                          host::RenameMode::kNoReplace));
  }
}

void UpdateTransaction::RemoveWorkFile() {
  if (work_.IsOpen()) {
    static_cast<void>(run_.files().Close(work_));
  }
  static_cast<void>(run_.files().Delete(names_.directory, names_.workIn));
}

// The conference is let go for a moment: the other program may be another run's rotation, or
// a board node busy with it. A pause that would outlast the wait is not made.
void UpdateTransaction::StartOver() {
  host::FileSystem& fs = run_.files();
  // Once another run holds the conference, the work name may be that run's: only this run's own
  // work file goes. That run may have published, and its backup then stands where the
  // previous one would take its name back: the previous one is dealt with as a killed run's.
  const bool lockLost = std::exchange(lockLost_, false);
  bool leads = false;
  if (!lockLost ||
      (fs.LeadsTo(names_.directory, names_.workIn, workWatch_.hold(), leads) == host::kDone &&
       leads)) {
    RemoveWorkFile();
  } else if (work_.IsOpen()) {
    static_cast<void>(fs.Close(work_));
  }
  Rollback();
  if (pointer_.IsOpen()) {
    static_cast<void>(fs.Close(pointer_));
  }
  workWatch_.Stop();
  pointerWatch_.Stop();
  fs.Unlock(conferenceLock_);
  ++startsOver_;
  std::int64_t left = kLockWaitMilliseconds - (run_.clock().Milliseconds() - firstTry_);
  run_.clock().Sleep(std::max<std::int64_t>(
      0, std::min(left, kPauseBeforeStartingOverMilliseconds * startsOver_)));
  run_.console().ActOnBreak();
  OpenPointerFile();
  if (lockLost) {
    TakeBackLeftBackup();
  }
  CreateWorkFile();
}

void NameConferenceFiles(host::FileSystem& fs, std::string_view mainDirectory,
                         ConferenceNames& names) {
  names.workIn = fs.NameIn(names.directory, SplitDosName(names.workName).leaf, names.pointerIn);
  std::string backupLeaf = SplitDosName(names.backupName).leaf;
  names.backupStored = fs.NameIn(names.directory, backupLeaf, names.pointerIn);
  names.backupIn = host::SpellLike(backupLeaf, names.pointerIn);
  names.asideIn = fs.NameIn(
      names.directory,
      SplitDosName(ConferenceFileName(mainDirectory, names.stem, kSetAsideExtension)).leaf,
      names.pointerIn);
  names.lockIn =
      fs.NameIn(names.directory,
                SplitDosName(ConferenceFileName(mainDirectory, names.stem, kLockExtension)).leaf,
                names.pointerIn);
  if (names.lockIn == names.pointerIn || names.lockIn == names.workIn ||
      names.lockIn == names.backupIn || names.lockIn == names.backupStored ||
      names.lockIn == names.asideIn) {
    names.lockIn.clear();
  }
}

// The conference's directory found, the process acting as its owner, and the names of the
// conference's files within it; false where the directory cannot be had.
bool UpdateTransaction::FindConference() {
  names_.stem = BuildConferenceStem(options_.conference);
  names_.pointerName = ConferenceFileName(options_.mainDirectory, names_.stem, kPointerExtension);
  names_.workName = ConferenceFileName(options_.mainDirectory, names_.stem, kWorkExtension);
  names_.backupName = ConferenceFileName(options_.mainDirectory, names_.stem, kBackupExtension);
  // The directory is found once, and the three names within it: nothing done to the path
  // later sends an operation of the run elsewhere. New names take the pointer file's case.
  host::FileSystem& fs = run_.files();
  DosPath pointerPath = SplitDosName(names_.pointerName);
  if (fs.OpenDirectory(pointerPath.directory, names_.directory) != host::kDone) {
    return false;
  }
  names_.pointerIn = fs.NameIn(names_.directory, pointerPath.leaf, {});
  // A root run in a board's directory works with the board's rights from here on.
  if (fs.ActAsOwner(names_.directory, names_.pointerIn) != host::kDone) {
    return false;
  }
  NameConferenceFiles(fs, options_.mainDirectory, names_);
  return true;
}

// 1-4 of a run's open: the names, the directory found once, the run's rights there, and the
// conference locked with its existing pointer file open, or the refusal.
void UpdateTransaction::LockConference() {
  if (!FindConference()) {
    RefuseUnopenedPointerFile();
  }
  firstTry_ = run_.clock().Milliseconds();
  OpenPointerFile();
}

// What creating the work file would fail with, found by looking only: something in its place
// that is a link, not a regular file, read-only, or the pointer file under a second name, or a
// directory the run may not make a file in (each 5, as CreateLike gives it).
host::DosError UpdateTransaction::WorkFileCreationError() {
  host::FileSystem& fs = run_.files();
  host::FileFacts work;
  host::DosError error = fs.Inspect(names_.directory, names_.workIn, work);
  if (error == host::kDone && work.exists && FindLeftByKilledRun(names_, fs).workIsPointer) {
    work = host::FileFacts{};  // a second name of the pointer file, which the run removes first
  }
  if (error == host::kDone && work.link) {
    error = host::kAccessDenied;  // never followed
  } else if (error == host::kDone && work.exists) {
    bool leads = false;
    error = !work.regular || work.readOnly
                ? host::kAccessDenied
                : fs.LeadsTo(names_.directory, names_.workIn, pointerWatch_.hold(), leads);
    if (error == host::kDone && leads) {
      error = host::kAccessDenied;
    }
  }
  host::FileFacts folder;
  if (error == host::kDone) {
    error = fs.Inspect(names_.directory, ".", folder);
  }
  if (error == host::kDone && !folder.mayWrite) {
    error = host::kAccessDenied;
  }
  return error;
}

UpdateTransaction::UpdateTransaction(const cmdline::RunOptions& options, runtime::Run& run)
    : options_(options), run_(run), pointerWatch_(run.files()), workWatch_(run.files()) {}

UpdateTransaction::~UpdateTransaction() {
  if (undoRegistered_) {
    run_.SetUndo(nullptr);
    Rollback();
  }
  host::FileSystem& fs = run_.files();
  for (host::File* file : {&pointer_, &work_}) {
    if (file->IsOpen()) {
      static_cast<void>(fs.Close(*file));
    }
  }
  DropOwnCopy();
  workWatch_.Stop();
  pointerWatch_.Stop();
}

void UpdateTransaction::Begin() {
  // From here on, every end of the run but a commit rolls the transaction back.
  run_.SetUndo([this] { Rollback(); });
  undoRegistered_ = true;
  LockConference();
  if (TakeBackLeftBackup()) {
    // The pointer name leads to the old records again: their file is the one to open.
    host::FileSystem& fs = run_.files();
    static_cast<void>(fs.Close(pointer_));
    pointerWatch_.Stop();
    fs.Unlock(conferenceLock_);
    OpenPointerFile();
  }
  // 5-6. The work file beside it, new or emptied.
  CreateWorkFile();
}

void UpdateTransaction::BeginDry() {
  LockConference();
  host::DosError creating = WorkFileCreationError();
  host::FileSystem& fs = run_.files();
  pointerWatch_.Stop();
  fs.Unlock(conferenceLock_);
  static_cast<void>(fs.Close(pointer_));
  if (creating != host::kDone) {
    fs.CloseDirectory(names_.directory);
  }
  run_.Guard(creating, GuardedOperation::kCreateWorkFile);
}

namespace {

// After a run ended between its exchange and being sure, with its change in place: the old
// records' work name goes where the files say that nobody wrote into them since (where
// somebody did, the next run gives them the pointer name back), so that a write into the
// backup later takes nothing back from a change reported done.
void RemoveOldRecordsWorkName(const ConferenceNames& names, host::FileSystem& fs) {
  if (FindLeftByKilledRun(names, fs).publishUndone || names.workIn == names.pointerIn ||
      names.workIn == names.backupStored) {
    return;
  }
  host::FileFacts pointer;
  host::FileFacts work;
  host::FileFacts backup;
  auto file = [&](const std::string& name, host::FileFacts& facts) {
    return fs.Inspect(names.directory, name, facts) == host::kDone && facts.exists &&
           facts.regular && !facts.link && facts.identity != host::FileIdentity{};
  };
  if (file(names.pointerIn, pointer) && file(names.workIn, work) &&
      file(names.backupStored, backup) && work.identity == backup.identity &&
      work.identity != pointer.identity) {
    static_cast<void>(fs.Delete(names.directory, names.workIn));
  }
}

}  // namespace

Tidied TidyAfterUnfinishedRun(const cmdline::RunOptions& options, runtime::Run& run,
                              std::optional<host::FileIdentity> newRecords) {
  UpdateTransaction update(options, run);
  if (!update.FindConference()) {
    return Tidied::kUnknown;
  }
  LockRequest request{
      .directory = update.names_.directory,
      .name = update.names_.pointerIn,
      .lockName = update.names_.lockIn,
      .recordSize = kRecordSize,
      .access = host::Access::kForUpdate,
      .whileWaiting = [] {},
      .since = run.clock().Milliseconds() - (kLockWaitMilliseconds - kTidyWaitMilliseconds),
  };
  LockOutcome outcome = LockOutcome::kNotOpened;
  host::DosError openError = host::kDone;
  bool locked = OpenLocked(run.files(), run.clock(), request, update.pointer_, update.pointerWatch_,
                           update.conferenceLock_, outcome, openError) == host::kDone &&
                outcome == LockOutcome::kLocked;
  // Where the new records are is asked of the files in any case: a conference that another
  // program holds (another run, or a board holding the lock file) only keeps the tidying off.
  host::FileFacts pointer;
  if (run.files().Inspect(update.names_.directory, update.names_.pointerIn, pointer) !=
      host::kDone) {
    return Tidied::kUnknown;
  }
  bool published = newRecords && pointer.exists && pointer.identity == *newRecords;
  if (!locked) {
    // Where a board wrote into the old records after the publish, whichever run has the
    // conference next gives them the pointer name back: the change does not stand, and the
    // status says so.
    const bool undone = published && FindLeftByKilledRun(update.names_, run.files()).publishUndone;
    // Another run, or the next one, takes care of the names; but where a board holds the lock
    // file, which keeps every run off, the set-aside backup takes its name back now, so that
    // the board sees its backup as it was.
    host::File lockFile;
    host::OtherPrograms* others = run.files().Can().otherPrograms;
    if (others != nullptr && !update.names_.lockIn.empty() &&
        run.files().Open(update.names_.directory, update.names_.lockIn, 1,
                         host::Access::kForReading, lockFile) == host::kDone) {
      bool boardHolds = others->LockedByOtherProgramsAlone(lockFile);
      static_cast<void>(run.files().Close(lockFile));
      if (boardHolds) {
        static_cast<void>(update.TakeBackLeftBackup(UpdateTransaction::Unlocked::kNoRunUnderWay));
        if (published) {
          RemoveOldRecordsWorkName(update.names_, run.files());
        }
      }
    }
    return published && !undone ? Tidied::kPublished : Tidied::kUnchanged;
  }
  if (update.TakeBackLeftBackup()) {
    published = false;  // a board's write into the old records took the pointer name back
  }
  if (published) {
    RemoveOldRecordsWorkName(update.names_, run.files());
    return Tidied::kPublished;
  }
  static_cast<void>(run.files().Delete(update.names_.directory, update.names_.workIn));
  return Tidied::kUnchanged;
}

}  // namespace msgbase
