// The commit of the update transaction: the work file takes the pointer file's name, the old
// pointer file the backup name, and the previous backup goes, once the run is sure that the new
// records stay. The protocol, step by step and for every path, is in update_transaction.h.
#include "msgbase/update_transaction.h"

#include <cstdint>
#include <string>
#include <utility>

#include "msgbase/gap_note.h"
#include "msgbase/give_back_note.h"
#include "msgbase/open_files.h"
#include "msgbase/watch.h"

namespace msgbase {

using host::RenameMode;
using runtime::GuardedOperation;

// How the new records took the pointer name: what giving it back undoes.
enum class UpdateTransaction::Published {
  kReplacedMeanwhile,  // not at all: another program's file had taken the pointer name
  kByExchangeAndLink,  // the old records bear the backup name and the work name
  kByExchange,         // the old records bear the backup name
  kByRename,           // the old records bear the backup name; the new ones no other
};

// The previous backup, under whatever letter case it is stored, is set aside; the old records
// then take the backup name in the pointer file's case. One that could not be deleted keeps
// its name, which the old records then cannot take; so does anything but a regular file (a
// directory, a FIFO). Whatever makes it fail, the warning is the same, and a run that passes
// again gives it once. Anything but a regular file under the aside name is a backup that cannot
// be deleted as well: the warning, and the stop where the old records would take the backup
// name, with nothing moved.
void UpdateTransaction::SetPreviousBackupAside() {
  if (backupDealtWith_) {
    return;
  }
  backupDealtWith_ = true;
  if (AsideNameBlocked()) {
    run_.console().BellLine();
    run_.console().WriteLine("Warning: Backup file not found.");
    run_.console().WriteLine();
    run_.FatalFileStop(host::kAccessDenied, GuardedOperation::kKeepBackup);
  }
  if (names_.AsideNameIsOwn() &&
      run_.files().Rename(names_.directory, names_.backupStored, names_.asideIn,
                          host::RenameMode::kSetAside) == host::kDone) {
    backupAside_ = true;
    return;
  }
  names_.backupIn = names_.backupStored;
  run_.console().BellLine();
  run_.console().WriteLine("Warning: Backup file not found.");
  run_.console().WriteLine();
  run_.SetExitStatus(runtime::ExitStatus::kBackupNotDeleted);
}

// Gives the old records the backup name and the new records the pointer file's name. A stop
// on the way takes the backup name from the old records first, so that the previous backup
// can take it back.
UpdateTransaction::Published UpdateTransaction::PutNewRecordsInPlace() {
  host::FileSystem& fs = run_.files();
  const host::Directory& in = names_.directory;
  const std::string& pointerName = names_.pointerIn;
  const std::string& backupName = names_.backupIn;
  const std::string& workName = names_.workIn;

  // Only the run's own work file is published: a name that another program made lead
  // elsewhere (its own file, a symbolic link) ends the run, and nothing of it moves.
  auto ownWorkFileAt = [&](const std::string& name, host::DosError& error) {
    host::FileFacts facts;
    bool leads = false;
    error = fs.Inspect(in, name, facts);
    if (error == host::kDone) {
      error = fs.LeadsTo(in, name, workWatch_.hold(), leads);
    }
    return error == host::kDone && facts.exists && !facts.link && leads;
  };
  host::DosError looked = host::kDone;

  host::DosError linked = fs.Link(in, pointerName, backupName);
  auto stop = [&](host::DosError error, GuardedOperation operation) {
    if (error != host::kDone) {
      if (linked == host::kDone) {
        static_cast<void>(fs.Delete(in, backupName));
      }
      run_.FatalFileStop(error, operation);
    }
  };
  auto workFileOwn = [&] {
    if (!ownWorkFileAt(workName, looked)) {
      stop(looked != host::kDone ? looked : host::kAccessDenied, GuardedOperation::kPublish);
    }
  };
  if (linked == host::kDone) {
    bool leads = false;
    stop(fs.LeadsTo(in, backupName, pointerWatch_.hold(), leads), GuardedOperation::kKeepBackup);
    if (!leads) {
      // Another program's file had taken the pointer name: it keeps it, alone.
      run_.Guard(fs.Delete(in, backupName), GuardedOperation::kKeepBackup);
      return Published::kReplacedMeanwhile;
    }
  } else if (linked != host::kInvalidFunction) {
    run_.FatalFileStop(linked, GuardedOperation::kKeepBackup);
  }

  workFileOwn();
  host::DosError exchanged = fs.Rename(in, workName, pointerName, RenameMode::kExchange);
  if (exchanged == host::kDone) {
    // The work name now holds what the pointer name held. Unless that is the file the pass
    // read, or when the run cannot tell, the exchange is undone.
    bool leads = false;
    looked = fs.LeadsTo(in, workName, pointerWatch_.hold(), leads);
    if (looked != host::kDone || !leads) {
      stop(fs.Rename(in, workName, pointerName, RenameMode::kExchange),
           GuardedOperation::kGiveNameBack);
      stop(looked, GuardedOperation::kPublish);
      if (linked == host::kDone) {
        run_.Guard(fs.Delete(in, backupName), GuardedOperation::kGiveNameBack);
      }
      return Published::kReplacedMeanwhile;
    }
    // The pointer name now leads to the run's own file; or another program swapped the work
    // name just before the exchange, so that the run's file bears that program's name: then
    // that program's file goes back to the work name, and the run stops with nothing changed.
    // (A run's file that bears no name any more was replaced under the pointer name after the
    // exchange, by a board's new pointer file: that file stays, and the watch below tells.)
    bool named = true;
    if (!ownWorkFileAt(pointerName, looked) &&
        (looked != host::kDone || fs.StillNamed(workWatch_.hold(), named) != host::kDone ||
         named)) {
      stop(fs.Rename(in, workName, pointerName, RenameMode::kExchange),
           GuardedOperation::kGiveNameBack);
      stop(looked != host::kDone ? looked : host::kAccessDenied, GuardedOperation::kPublish);
    }
    if (linked == host::kDone) {
      return Published::kByExchangeAndLink;
    }
    host::DosError kept = fs.Rename(in, workName, backupName, RenameMode::kNoReplace);
    if (kept != host::kDone) {
      static_cast<void>(fs.Rename(in, workName, pointerName, RenameMode::kExchange));
      run_.FatalFileStop(kept, GuardedOperation::kKeepBackup);
    }
    return Published::kByExchange;
  }
  if (exchanged != host::kInvalidFunction) {
    stop(exchanged, GuardedOperation::kPublish);
  }
  if (linked == host::kDone) {
    workFileOwn();
    stop(fs.Rename(in, workName, pointerName, RenameMode::kReplace), GuardedOperation::kPublish);
    bool named = true;
    if (!ownWorkFileAt(pointerName, looked) &&
        (looked != host::kDone || fs.StillNamed(workWatch_.hold(), named) != host::kDone ||
         named)) {
      // Another program's file took the pointer name by the rename: it goes back to the work
      // name, and the old records take the pointer name again.
      static_cast<void>(fs.Rename(in, pointerName, workName, RenameMode::kNoReplace));
      static_cast<void>(fs.Rename(in, backupName, pointerName, RenameMode::kNoReplace));
      run_.FatalFileStop(looked != host::kDone ? looked : host::kAccessDenied,
                         GuardedOperation::kPublish);
    }
    return Published::kByRename;
  }

  // Between these two renames no file bears the pointer name; if the second one fails, the
  // old records go back to it. The work file's name reaches the disk first, so that a power
  // loss between them leaves the new records whole under it. The second rename may replace:
  // the first has just freed the name, and a rename that claimed it first with an empty file
  // would leave an empty pointer file to a run killed in between.
  run_.Guard(fs.SyncDirectory(in), GuardedOperation::kSyncDirectory);
  workFileOwn();
  run_.Guard(fs.Rename(in, pointerName, backupName, RenameMode::kNoReplace),
             GuardedOperation::kKeepBackup);
  host::DosError renamed = fs.Rename(in, workName, pointerName, RenameMode::kReplace);
  if (renamed != host::kDone) {
    static_cast<void>(fs.Rename(in, backupName, pointerName, RenameMode::kNoReplace));
    run_.FatalFileStop(renamed, GuardedOperation::kPublish);
  }
  return Published::kByRename;
}

// The old records take the pointer name back and the new ones the work name, so that no file a
// writer may hold is left without a name: after an exchange with links the two trade names
// again and the old records' backup name goes; after an exchange alone they trade names with
// the backup name, which then goes to the work name; after a rename the new records keep a
// second name where the file system has links, and the old records are renamed over them.
// Returns the first failure.
host::DosError UpdateTransaction::TradeNamesBack(Published published) {
  host::FileSystem& fs = run_.files();
  const host::Directory& in = names_.directory;
  switch (published) {
    case Published::kByExchangeAndLink: {
      host::DosError error = fs.Rename(in, names_.workIn, names_.pointerIn, RenameMode::kExchange);
      return error == host::kDone ? fs.Delete(in, names_.backupIn) : error;
    }
    case Published::kByExchange: {
      host::DosError error =
          fs.Rename(in, names_.backupIn, names_.pointerIn, RenameMode::kExchange);
      return error == host::kDone
                 ? fs.Rename(in, names_.backupIn, names_.workIn, RenameMode::kNoReplace)
                 : error;
    }
    case Published::kByRename:
    case Published::kReplacedMeanwhile:
      static_cast<void>(fs.Link(in, names_.pointerIn, names_.workIn));
      return fs.Rename(in, names_.backupIn, names_.pointerIn, RenameMode::kReplace);
  }
  return host::kInvalidFunction;
}

// Before the old records are renamed back over the new ones, the run notes in the lock file,
// on the disk, which file is which: a run killed before the names are on the disk leaves the
// old records, with a board's write, under the backup name beside the new ones under the
// pointer name, which the files alone cannot tell from a finished publish; the next run
// finishes the give-back from the note. A note that cannot be left only leaves the runs after
// this one without it.
void UpdateTransaction::NoteGiveBack() {
  host::FileSystem& fs = run_.files();
  host::Notes* notes = fs.Can().notes;
  host::FileFacts oldRecords;
  host::FileFacts newRecords;
  if (notes == nullptr ||
      fs.Inspect(names_.directory, names_.backupIn, oldRecords) != host::kDone ||
      fs.Inspect(names_.directory, names_.pointerIn, newRecords) != host::kDone ||
      oldRecords.identity == host::FileIdentity{} || newRecords.identity == host::FileIdentity{}) {
    return;
  }
  giveBackNoted_ = notes->LeaveNote(conferenceLock_,
                                    GiveBackNote(oldRecords.identity, newRecords)) == host::kDone;
}

// Once the given-back names are on the disk, the note goes. A note that cannot go stops the
// run, as a failed flush does, with the old records under the pointer name: a note left
// standing under the pass again's new names could be taken for theirs.
void UpdateTransaction::TakeGiveBackNoteAway() {
  if (std::exchange(giveBackNoted_, false)) {
    run_.Guard(run_.files().Can().notes->LeaveNote(conferenceLock_, {}),
               GuardedOperation::kSyncDirectory);
  }
}

// The name given back, as a watcher of the run is told.
host::DosError UpdateTransaction::GiveNameBack(Published published) {
  if (published == Published::kByRename) {
    NoteGiveBack();
  }
  host::DosError error = TradeNamesBack(published);
  host::Supervision* watcher = run_.files().Can().supervisor;
  if (error == host::kDone && watcher != nullptr) {
    watcher->TellPublished(false);
  }
  return error;
}

// A writer whose open found the old file writes into it: the old file takes the name back and
// the pass is made again over it. The new file is asked about once it has lost the pointer
// name, so that no open of that name can find it unasked: whatever a board wrote into it is
// told from what the run put there and carried into the pass again, so that both writes end
// in the pointer file. Where the run cannot tell, and a writer may have written the new file,
// the run ends 9, with the new file and its writer's write under the work name. `look` says
// what is asked of the old file: its writers while the leases hold, what it holds as well once
// they have gone (and then of the new file too); no lease is held across the directory's
// flush.
bool UpdateTransaction::GaveNameBackToWriter(Published published, host::WatchLook look) {
  if (!pointerWatch_.WrittenSince(look)) {
    return false;
  }
  // Once the leases have gone, a write into the new file shows in what it holds, asked before
  // the names move (which touches its times).
  bool newFileWritten =
      look != host::WatchLook::kWriters && workWatch_.WrittenSince(host::WatchLook::kFile);
  run_.Guard(GiveNameBack(published), GuardedOperation::kGiveNameBack);
  bool writerAtNewFile = workWatch_.WrittenSince(host::WatchLook::kWriters) || newFileWritten;
  pointerWatch_.Quiet();
  workWatch_.Quiet();
  run_.Guard(run_.files().SyncDirectory(names_.directory), GuardedOperation::kSyncDirectory);
  TakeGiveBackNoteAway();
  if (!CarryBoardsRecords() && writerAtNewFile) {
    RefuseChangedPointerFile(WorkFileEnd::kKeep);
  }
  return true;
}

// Both files as they stand just after the publish, noted so that a writer of either shows
// from here on without a lease; false where the host cannot say.
bool UpdateTransaction::NoteBothFiles() {
  return pointerWatch_.Since() == host::kDone && workWatch_.Since() == host::kDone;
}

// Where the host renames open files by their handles (Windows), another program may have the
// pointer file open for reading without sharing deletion (most readers do), which keeps the run
// from renaming it: the run takes the right to rename both files first, trying again every few
// milliseconds until such a reader has closed, and ends 9 with nothing changed when its wait
// is over. From then until the publish, such readers' opens fail.
void UpdateTransaction::ClaimBothFiles() {
  host::OpenFileNames& openNames = *run_.files().Can().openFileNames;
  for (host::File* file : {&pointer_, &work_}) {
    host::DosError claimed = openNames.ClaimForRename(*file);
    while (claimed == host::kSharingViolation && !WaitIsOver()) {
      run_.clock().Sleep(kWriterRetryMilliseconds);
      run_.console().ActOnBreak();
      claimed = openNames.ClaimForRename(*file);
    }
    if (claimed == host::kSharingViolation) {
      RemoveWorkFile();
      RefuseConferenceInUse(options_, run_);
    }
    run_.Guard(claimed, GuardedOperation::kPublish);
  }
}

// Another program made a new pointer file while no file bore the name (a board that creates
// the file when it finds none): it keeps it, the new records keep the work name, the old ones
// the backup name, and the previous backup its aside name, none of them lost. The run notes
// the new and the old records' files in the lock file, so that the runs after it, and
// zapmark-list --check, know that state, and stops.
void UpdateTransaction::KeepEveryFile() {
  host::FileSystem& fs = run_.files();
  host::FileFacts newRecords;
  host::FileFacts oldRecords;
  static_cast<void>(fs.Inspect(names_.directory, names_.workIn, newRecords));
  static_cast<void>(fs.Inspect(names_.directory, names_.backupIn, oldRecords));
  if (host::Notes* notes = fs.Can().notes) {
    static_cast<void>(
        notes->LeaveNote(conferenceLock_, GapNote(newRecords.identity, oldRecords.identity)));
  }
  backupAside_ = false;
  ClearRollback();
  run_.FatalFileStop(host::kAccessDenied, GuardedOperation::kPointerNameTaken);
}

// After a failure, unless another program made a file of the pointer name meanwhile, the old
// records take it back, so that the run stops with nothing changed; if one did, every file
// stays.
void UpdateTransaction::GiveOldRecordsTheName() {
  host::FileSystem& fs = run_.files();
  if (fs.Can().openFileNames->RenameOpen(names_.directory, pointer_, names_.pointerIn) ==
      host::kDone) {
    return;
  }
  host::FileFacts taken;
  if (fs.Inspect(names_.directory, names_.pointerIn, taken) == host::kDone && taken.exists) {
    KeepEveryFile();
  }
}

// Where the host cannot replace an open file: the old records to the backup name, then the new
// ones to the pointer name, two renames that never replace. Between them no file bears the
// pointer name, for a tenth of a millisecond or so, and a board's open finds none; a board
// that creates the file then keeps its file, and so does the run (KeepEveryFile).
void UpdateTransaction::PublishByTwoRenames() {
  host::OpenFileNames& openNames = *run_.files().Can().openFileNames;
  run_.Guard(openNames.RenameOpen(names_.directory, pointer_, names_.backupIn),
             GuardedOperation::kKeepBackup);
  host::DosError renamed = openNames.RenameOpen(names_.directory, work_, names_.pointerIn);
  if (renamed != host::kDone) {
    GiveOldRecordsTheName();
    run_.FatalFileStop(renamed, GuardedOperation::kPublish);
  }
}

// Where the host renames open files by their handles (Windows): the pointer file and the work
// file stay open, sharing no writing, from before the pass through the publish, so no other
// program can have opened either for writing meanwhile, and nothing is asked of writers
// afterwards. Where the system can replace a file that is open, the old records take the
// backup name as a second name and the new ones replace the pointer file at once; where it
// refuses, the two renames. The new records' flush after the publish carries the names to the
// disk with them; one that fails gives both names back before the stop.
Rotation UpdateTransaction::RotateOpenFiles() {
  host::FileSystem& fs = run_.files();
  host::OpenFileNames& openNames = *fs.Can().openFileNames;
  const host::Directory& in = names_.directory;
  ClaimBothFiles();
  SetPreviousBackupAside();
  if (!PointerFileUnchanged()) {
    return Rotation::kPassAgain;
  }
  host::DosError replaced = openNames.ReplaceOpen(in, work_, names_.pointerIn, names_.backupIn);
  if (replaced == host::kInvalidFunction) {
    PublishByTwoRenames();
  } else {
    run_.Guard(replaced, GuardedOperation::kPublish);
  }
  if (host::DosError flushed = fs.Sync(work_, host::SyncMode::kStable); flushed != host::kDone) {
    if (replaced != host::kDone ||
        openNames.ReplaceOpen(in, pointer_, names_.pointerIn, names_.workIn) != host::kDone) {
      static_cast<void>(openNames.RenameOpen(in, work_, names_.workIn));
      GiveOldRecordsTheName();
    }
    run_.FatalFileStop(flushed, GuardedOperation::kSyncDirectory);
  }
  // The new records stay: the files go, and the previous backup with them.
  static_cast<void>(fs.Close(pointer_));
  static_cast<void>(fs.Close(work_));
  if (backupAside_) {
    backupAside_ = false;
    static_cast<void>(fs.Delete(in, names_.asideIn));
  }
  ClearRollback();
  return Rotation::kDone;
}

void UpdateTransaction::ClearRollback() {
  run_.SetUndo(nullptr);
  undoRegistered_ = false;
}

Rotation UpdateTransaction::Commit() {
  host::FileSystem& fs = run_.files();
  if (fs.Can().openFileNames != nullptr) {
    return RotateOpenFiles();
  }

  // 1. Both files are closed; the pass has flushed the new records to stable storage. The
  // locks stay until the run ends, and the lock on the work file goes with it to the pointer
  // file's name.
  run_.Guard(fs.Close(pointer_), GuardedOperation::kClosePointerFile);
  run_.Guard(fs.Close(work_), GuardedOperation::kCloseWorkFile);

  // 2. The previous backup is set aside before the last look, so that nothing slow stands
  // between the look and the publish.
  SetPreviousBackupAside();

  // 3. From here on, another program's open of the new file for writing is noticed. The last
  // look: only a pass over a file that nobody touched meanwhile counts, under the run's own
  // lock. A run that found the lock file open to others put a new one in its place and may
  // be under way: this run starts over, and waits for it.
  bool writerOpen = false;
  run_.Guard(workWatch_.NoticeWriters(writerOpen), GuardedOperation::kWatchWriters);
  if (!PointerFileUnchanged()) {
    return Rotation::kPassAgain;
  }
  if (!ConferenceLockStands()) {
    lockLost_ = true;
    return Rotation::kPassAgain;
  }

  // 4. The publish. A watcher learns first which file holds the new records, so that a run
  // it ends at any moment of the publish is judged by where they are.
  host::Supervision* watcher = fs.Can().supervisor;
  if (watcher != nullptr) {
    watcher->TellPublishing(workWatch_.hold());
  }
  Published published = PutNewRecordsInPlace();
  if (published == Published::kReplacedMeanwhile) {
    return Rotation::kPassAgain;
  }
  if (watcher != nullptr) {
    watcher->TellPublished(true);
  }

  // 5-6. A writer whose open found the old file before the publish writes into it: the old
  // file takes the name back. Then both leases go, so that no board's open waits on the
  // directory's flush (a flush holds off the lease's signal until it returns), and a writer
  // of either file from here on shows in what the file holds. The directory is flushed so
  // that the rotation survives a power loss; one that fails puts the old records back before
  // the stop. Then the writers are asked once more, for an open that found the old file just
  // as the name left it.
  if (GaveNameBackToWriter(published, host::WatchLook::kWriters)) {
    return Rotation::kPassAgain;
  }
  bool noted = NoteBothFiles();
  pointerWatch_.Quiet();
  workWatch_.Quiet();
  if (host::DosError error = fs.SyncDirectory(names_.directory); error != host::kDone) {
    static_cast<void>(GiveNameBack(published));
    static_cast<void>(fs.SyncDirectory(names_.directory));
    run_.FatalFileStop(error, GuardedOperation::kSyncDirectory);
  }
  if (!noted) {
    // The run cannot tell whether a writer came: the old file takes the name back, and what a
    // board wrote into the new one is carried, or kept with it under the work name while a
    // writer holds it.
    run_.Guard(GiveNameBack(published), GuardedOperation::kGiveNameBack);
    run_.Guard(fs.SyncDirectory(names_.directory), GuardedOperation::kSyncDirectory);
    TakeGiveBackNoteAway();
    if (!CarryBoardsRecords() && workWatch_.WrittenSince(host::WatchLook::kWriters)) {
      RefuseChangedPointerFile(WorkFileEnd::kKeep);
    }
    return Rotation::kPassAgain;
  }
  if (GaveNameBackToWriter(published, host::WatchLook::kFileOrWriters)) {
    return Rotation::kPassAgain;
  }

  // 7. The new records stay. What is left of the old names goes; a name that cannot go is
  // harmless (the next run replaces a work file, and takes care of a set-aside backup). Every
  // lease is let go before the report, so that no board waits on the console.
  if (published == Published::kByExchangeAndLink) {
    static_cast<void>(fs.Delete(names_.directory, names_.workIn));
  }
  if (backupAside_) {
    backupAside_ = false;
    static_cast<void>(fs.Delete(names_.directory, names_.asideIn));
  }
  ClearRollback();
  pointerWatch_.StopNoticing();
  workWatch_.StopNoticing();
  return Rotation::kDone;
}

}  // namespace msgbase
