// The rotation: the work file takes the pointer file's name, the old pointer file the backup
// name, and the previous backup goes, once the run is sure that the new records stay.
//
// Calling sequence. UpdatePass has flushed the new records to stable storage and found the
// pointer file unchanged; RotateFiles then
//   1. closes both files (the locks stay: the work file's goes with it to the pointer name);
//   2. sets the previous backup aside, under a name of the run's own (M0012.OBK): from here
//      on, every end of the run but a success gives it its name back (the run's undo), and a
//      run killed in between finds it at its start and does the same;
//   3. watches for writers of the work file, and looks at the pointer file a last time;
//   4. publishes (below), having checked just before that the work name leads to the file it
//      wrote (by identity, never through a symbolic link) and after it that the pointer name
//      does: anything else under the work name ends the run with nothing changed;
//   5. asks whether a writer found the old file, and gives the pointer name back if so;
//   6. notes both files as they stand, lets the leases go where the files' times will tell of
//      a writer instead (no board may wait on the directory's flush), flushes the directory,
//      and asks again;
//   7. is sure: the old records' second name and the previous backup go, the undo is cleared,
//      and every lease goes, before the report is written.
//
// What the names hold while it publishes, on a file system with links and an exchange (the
// usual case):
//
//   step                 pointer name   work name     backup name   aside name
//   before               old records    new records   nothing       previous backup
//   link(ptr, bkt)       old records    new records   old records   previous backup
//   exchange(tgl, ptr)   new records    old records   old records   previous backup
//   (sure) delete(tgl)   new records    nothing       old records   previous backup
//   (sure) delete(obk)   new records    nothing       old records   nothing
//
// The exchange replaces the pointer name at once, so readers see the old file or the new
// one, never neither; and it hands back whatever the pointer name held, so that a file another
// program renamed over the pointer file a moment before is never lost: then the exchange is
// undone. A taken backup name fails the link with 5 and changes nothing. Without the exchange,
// one replacing rename publishes. Without links, the exchange alone, and then the old records
// take the backup name; without either, the directory flushed and then two renames that
// never replace, the first undone if the second fails.
//
// Giving the name back, when a writer found the old file: after an exchange, the old and the
// new records trade names once more (exchange(bkt, ptr)), and the new records go back to the
// work name (rename(bkt, tgl)), so that no file a writer may hold is left without a name;
// after a rename, the old records are renamed over the new ones. A writer on each file makes
// a clean end impossible: the old file keeps the pointer name, the new one the work name,
// and the run ends 9.
//
// Where the host renames open files by their handles (Windows), both files stay open through
// the publish instead, and step 1 and steps 3 to 6 have nothing to do (RotateOpenFiles).
// Where the system can replace an open file it publishes as with links; otherwise by two
// renames, and a file another program makes under the pointer name between them keeps it,
// with every file of the run's kept as well.
//
// A run killed at any of these steps leaves names the next run reads alone: a second name of
// the old records as the backup goes, a set-aside backup takes its name back (or goes beside a
// newer backup), and old records left under the work and backup names that a board wrote into
// after the exchange take the pointer name back (TakeBackLeftBackup in open_files).
//
// Failure policy. Up to the publish, a failure stops the run and the undo puts the previous
// backup back: nothing changed. After it, only a failed directory flush stops the run, and
// only once the old records bear the pointer name again; a leftover name after a success is
// the next run's to clean.
#include "msgbase/rotation.h"

#include <cstdint>
#include <string>

#include "msgbase/gap_note.h"
#include "msgbase/open_files.h"
#include "msgbase/watch.h"

namespace msgbase {
namespace {

using host::RenameMode;
using runtime::GuardedOperation;

// How the new records took the pointer name: what giving it back undoes.
enum class Published {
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
void SetPreviousBackupAside(ConferenceFiles& files, runtime::Run& run) {
  if (files.backupDealtWith) {
    return;
  }
  files.backupDealtWith = true;
  if (AsideNameBlocked(files, run)) {
    run.console().BellLine();
    run.console().WriteLine("Warning: Backup file not found.");
    run.console().WriteLine();
    run.FatalFileStop(host::kAccessDenied, GuardedOperation::kKeepBackup);
  }
  if (files.AsideNameIsOwn() &&
      run.files().SetAside(files.directory, files.backupStored, files.asideIn) == host::kDone) {
    files.backupAside = true;
    run.SetUndo([&files, &run] { PutPreviousBackupBack(files, run); });
    return;
  }
  files.backupIn = files.backupStored;
  run.console().BellLine();
  run.console().WriteLine("Warning: Backup file not found.");
  run.console().WriteLine();
  run.SetExitStatus(runtime::ExitStatus::kBackupNotDeleted);
}

// Gives the old records the backup name and the new records the pointer file's name. A stop
// on the way takes the backup name from the old records first, so that the previous backup
// can take it back.
Published PutNewRecordsInPlace(const ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();
  const host::Directory& in = files.directory;
  const std::string& pointerName = files.pointerIn;
  const std::string& backupName = files.backupIn;
  const std::string& workName = files.workIn;

  // Only the run's own work file is published: a name that another program made lead
  // elsewhere (its own file, a symbolic link) ends the run, and nothing of it moves.
  auto ownWorkFileAt = [&](const std::string& name, host::DosError& error) {
    host::FileFacts facts;
    bool leads = false;
    error = fs.Inspect(in, name, facts);
    if (error == host::kDone) {
      error = fs.LeadsTo(in, name, files.workLock, leads);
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
      run.FatalFileStop(error, operation);
    }
  };
  auto workFileOwn = [&] {
    if (!ownWorkFileAt(workName, looked)) {
      stop(looked != host::kDone ? looked : host::kAccessDenied, GuardedOperation::kPublish);
    }
  };
  if (linked == host::kDone) {
    bool leads = false;
    stop(fs.LeadsTo(in, backupName, files.pointerLock, leads), GuardedOperation::kKeepBackup);
    if (!leads) {
      // Another program's file had taken the pointer name: it keeps it, alone.
      run.Guard(fs.Delete(in, backupName), GuardedOperation::kKeepBackup);
      return Published::kReplacedMeanwhile;
    }
  } else if (linked != host::kInvalidFunction) {
    run.FatalFileStop(linked, GuardedOperation::kKeepBackup);
  }

  workFileOwn();
  host::DosError exchanged = fs.Rename(in, workName, pointerName, RenameMode::kExchange);
  if (exchanged == host::kDone) {
    // The work name now holds what the pointer name held. Unless that is the file the pass
    // read, or when the run cannot tell, the exchange is undone.
    bool leads = false;
    looked = fs.LeadsTo(in, workName, files.pointerLock, leads);
    if (looked != host::kDone || !leads) {
      stop(fs.Rename(in, workName, pointerName, RenameMode::kExchange),
           GuardedOperation::kGiveNameBack);
      stop(looked, GuardedOperation::kPublish);
      if (linked == host::kDone) {
        run.Guard(fs.Delete(in, backupName), GuardedOperation::kGiveNameBack);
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
        (looked != host::kDone || fs.StillNamed(files.workLock, named) != host::kDone || named)) {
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
      run.FatalFileStop(kept, GuardedOperation::kKeepBackup);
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
        (looked != host::kDone || fs.StillNamed(files.workLock, named) != host::kDone || named)) {
      // Another program's file took the pointer name by the rename: it goes back to the work
      // name, and the old records take the pointer name again.
      static_cast<void>(fs.Rename(in, pointerName, workName, RenameMode::kNoReplace));
      static_cast<void>(fs.Rename(in, backupName, pointerName, RenameMode::kNoReplace));
      run.FatalFileStop(looked != host::kDone ? looked : host::kAccessDenied,
                        GuardedOperation::kPublish);
    }
    return Published::kByRename;
  }

  // Between these two renames no file bears the pointer name; if the second one fails, the
  // old records go back to it. The work file's name reaches the disk first, so that a power
  // loss between them leaves the new records whole under it. The second rename may replace:
  // the first has just freed the name, and a rename that claimed it first with an empty file
  // would leave an empty pointer file to a run killed in between.
  run.Guard(fs.SyncDirectory(in), GuardedOperation::kSyncDirectory);
  workFileOwn();
  run.Guard(fs.Rename(in, pointerName, backupName, RenameMode::kNoReplace),
            GuardedOperation::kKeepBackup);
  host::DosError renamed = fs.Rename(in, workName, pointerName, RenameMode::kReplace);
  if (renamed != host::kDone) {
    static_cast<void>(fs.Rename(in, backupName, pointerName, RenameMode::kNoReplace));
    run.FatalFileStop(renamed, GuardedOperation::kPublish);
  }
  return Published::kByRename;
}

// The old records take the pointer name back and the new ones the work name, so that no file a
// writer may hold is left without a name: after an exchange with links the two trade names
// again and the old records' backup name goes; after an exchange alone they trade names with
// the backup name, which then goes to the work name; after a rename the new records keep a
// second name where the file system has links, and the old records are renamed over them.
// Returns the first failure.
host::DosError TradeNamesBack(const ConferenceFiles& files, runtime::Run& run,
                              Published published) {
  host::FileSystem& fs = run.files();
  const host::Directory& in = files.directory;
  switch (published) {
    case Published::kByExchangeAndLink: {
      host::DosError error = fs.Rename(in, files.workIn, files.pointerIn, RenameMode::kExchange);
      return error == host::kDone ? fs.Delete(in, files.backupIn) : error;
    }
    case Published::kByExchange: {
      host::DosError error = fs.Rename(in, files.backupIn, files.pointerIn, RenameMode::kExchange);
      return error == host::kDone
                 ? fs.Rename(in, files.backupIn, files.workIn, RenameMode::kNoReplace)
                 : error;
    }
    case Published::kByRename:
    case Published::kReplacedMeanwhile:
      static_cast<void>(fs.Link(in, files.pointerIn, files.workIn));
      return fs.Rename(in, files.backupIn, files.pointerIn, RenameMode::kReplace);
  }
  return host::kInvalidFunction;
}

// The name given back, as a watcher of the run is told.
host::DosError GiveNameBack(const ConferenceFiles& files, runtime::Run& run, Published published) {
  host::DosError error = TradeNamesBack(files, run, published);
  host::Supervision* watch = run.files().Supervisor();
  if (error == host::kDone && watch != nullptr) {
    watch->TellPublished(false);
  }
  return error;
}

// A writer whose open found the old file writes into it: the old file takes the name back and
// the pass is made again over it. The new file is asked about once it has lost the pointer
// name, so that no open of that name can find it unasked; with a writer on it as well, no end
// keeps both writes in the pointer file: the run ends 9, with the new file and its writer's
// write under the work name. `writerAt` asks about the old file; no lease is held across the
// directory's flush.
template <typename Writer>
bool GaveNameBackToWriter(ConferenceFiles& files, runtime::Run& run, Published published,
                          Writer writerAt) {
  if (!writerAt(files.pointerLock)) {
    return false;
  }
  run.Guard(GiveNameBack(files, run, published), GuardedOperation::kGiveNameBack);
  bool writerAtNewFile = WriterAt(files.workLock, run);
  run.files().PauseWatchingWriters(files.pointerLock);
  run.files().PauseWatchingWriters(files.workLock);
  run.Guard(run.files().SyncDirectory(files.directory), GuardedOperation::kSyncDirectory);
  if (writerAtNewFile) {
    RefuseChangedPointerFile(files, run, WorkFileEnd::kKeep);
  }
  return true;
}

// Both files as they stand just after the publish, noted so that a writer of either shows
// from here on without a lease; false where the host cannot say.
bool NoteBothFiles(ConferenceFiles& files, runtime::Run& run) {
  return run.files().Watch(files.pointerLock) == host::kDone &&
         run.files().Watch(files.workLock) == host::kDone;
}

// Where the host renames open files by their handles (Windows), another program may have the
// pointer file open for reading without sharing deletion (most readers do), which keeps the run
// from renaming it: the run takes the right to rename both files first, trying again every few
// milliseconds until such a reader has closed, and ends 9 with nothing changed when its wait
// is over. From then until the publish, such readers' opens fail.
void ClaimBothFiles(ConferenceFiles& files, runtime::Run& run) {
  for (host::File* file : {&files.pointer, &files.work}) {
    host::DosError claimed = run.files().ClaimForRename(*file);
    while (claimed == host::kSharingViolation && !WaitIsOver(files, run)) {
      run.clock().Sleep(kWriterRetryMilliseconds);
      run.console().ActOnBreak();
      claimed = run.files().ClaimForRename(*file);
    }
    if (claimed == host::kSharingViolation) {
      RemoveWorkFile(files, run);
      cmdline::RunOptions options;
      options.conference = static_cast<std::int16_t>(std::stoi(files.stem.substr(1)));
      RefuseConferenceInUse(options, run);
    }
    run.Guard(claimed, GuardedOperation::kPublish);
  }
}

// Another program made a new pointer file while no file bore the name (a board that creates
// the file when it finds none): it keeps it, the new records keep the work name, the old ones
// the backup name, and the previous backup its aside name, none of them lost. The run notes
// the new and the old records' files in the lock file, so that the runs after it, and
// zapmark-list --check, know that state, and stops.
[[noreturn]] void KeepEveryFile(ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();
  host::FileFacts newRecords;
  host::FileFacts oldRecords;
  static_cast<void>(fs.Inspect(files.directory, files.workIn, newRecords));
  static_cast<void>(fs.Inspect(files.directory, files.backupIn, oldRecords));
  static_cast<void>(
      fs.LeaveNote(files.conferenceLock, GapNote(newRecords.identity, oldRecords.identity)));
  files.backupAside = false;
  run.SetUndo(nullptr);
  run.FatalFileStop(host::kAccessDenied, GuardedOperation::kPointerNameTaken);
}

// After a failure, unless another program made a file of the pointer name meanwhile, the old
// records take it back, so that the run stops with nothing changed; if one did, every file
// stays.
void GiveOldRecordsTheName(ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();
  if (fs.RenameOpen(files.directory, files.pointer, files.pointerIn) == host::kDone) {
    return;
  }
  host::FileFacts taken;
  if (fs.Inspect(files.directory, files.pointerIn, taken) == host::kDone && taken.exists) {
    KeepEveryFile(files, run);
  }
}

// Where the host cannot replace an open file: the old records to the backup name, then the new
// ones to the pointer name, two renames that never replace. Between them no file bears the
// pointer name, for a tenth of a millisecond or so, and a board's open finds none; a board
// that creates the file then keeps its file, and so does the run (KeepEveryFile).
void PublishByTwoRenames(ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();
  run.Guard(fs.RenameOpen(files.directory, files.pointer, files.backupIn),
            GuardedOperation::kKeepBackup);
  host::DosError renamed = fs.RenameOpen(files.directory, files.work, files.pointerIn);
  if (renamed != host::kDone) {
    GiveOldRecordsTheName(files, run);
    run.FatalFileStop(renamed, GuardedOperation::kPublish);
  }
}

// Where the host renames open files by their handles (Windows): the pointer file and the work
// file stay open, sharing no writing, from before the pass through the publish, so no other
// program can have opened either for writing meanwhile, and nothing is asked of writers
// afterwards. Where the system can replace a file that is open, the old records take the
// backup name as a second name and the new ones replace the pointer file at once; where it
// refuses, the two renames. The new records' flush after the publish carries the names to the
// disk with them; one that fails gives both names back before the stop.
Rotation RotateOpenFiles(ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();
  const host::Directory& in = files.directory;
  ClaimBothFiles(files, run);
  SetPreviousBackupAside(files, run);
  if (!PointerFileUnchanged(files, run)) {
    return Rotation::kPassAgain;
  }
  host::DosError replaced = fs.ReplaceOpen(in, files.work, files.pointerIn, files.backupIn);
  if (replaced == host::kInvalidFunction) {
    PublishByTwoRenames(files, run);
  } else {
    run.Guard(replaced, GuardedOperation::kPublish);
  }
  if (host::DosError flushed = fs.Sync(files.work); flushed != host::kDone) {
    if (replaced != host::kDone ||
        fs.ReplaceOpen(in, files.pointer, files.pointerIn, files.workIn) != host::kDone) {
      static_cast<void>(fs.RenameOpen(in, files.work, files.workIn));
      GiveOldRecordsTheName(files, run);
    }
    run.FatalFileStop(flushed, GuardedOperation::kSyncDirectory);
  }
  // The new records stay: the files go, and the previous backup with them.
  static_cast<void>(fs.Close(files.pointer));
  static_cast<void>(fs.Close(files.work));
  if (files.backupAside) {
    files.backupAside = false;
    static_cast<void>(fs.Delete(in, files.asideIn));
  }
  run.SetUndo(nullptr);
  return Rotation::kDone;
}

}  // namespace

Rotation RotateFiles(ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();
  if (fs.RenamesOpenFiles()) {
    return RotateOpenFiles(files, run);
  }

  // 1. Both files are closed; the pass has flushed the new records to stable storage. The
  // locks stay until the run ends, and the lock on the work file goes with it to the pointer
  // file's name.
  run.Guard(fs.Close(files.pointer), GuardedOperation::kClosePointerFile);
  run.Guard(fs.Close(files.work), GuardedOperation::kCloseWorkFile);

  // 2. The previous backup is set aside before the last look, so that nothing slow stands
  // between the look and the publish.
  SetPreviousBackupAside(files, run);

  // 3. From here on, another program's open of the new file for writing is noticed. The last
  // look: only a pass over a file that nobody touched meanwhile counts, under the run's own
  // lock. A run that found the lock file open to others put a new one in its place and may
  // be under way: this run starts over, and waits for it.
  bool writerOpen = false;
  run.Guard(fs.WatchWriters(files.workLock, writerOpen), GuardedOperation::kWatchWriters);
  if (!PointerFileUnchanged(files, run)) {
    return Rotation::kPassAgain;
  }
  if (!ConferenceLockStands(files, run)) {
    files.lockLost = true;
    return Rotation::kPassAgain;
  }

  // 4. The publish. A watcher learns first which file holds the new records, so that a run
  // it ends at any moment of the publish is judged by where they are.
  host::Supervision* watch = fs.Supervisor();
  if (watch != nullptr) {
    watch->TellPublishing(files.workLock);
  }
  Published published = PutNewRecordsInPlace(files, run);
  if (published == Published::kReplacedMeanwhile) {
    return Rotation::kPassAgain;
  }
  if (watch != nullptr) {
    watch->TellPublished(true);
  }

  // 5-6. A writer whose open found the old file before the publish writes into it: the old
  // file takes the name back. Then both leases go, so that no board's open waits on the
  // directory's flush (a flush holds off the lease's signal until it returns), and a writer
  // of either file from here on shows in what the file holds. The directory is flushed so
  // that the rotation survives a power loss; one that fails puts the old records back before
  // the stop. Then the writers are asked once more, for an open that found the old file just
  // as the name left it.
  auto leased = [&run](const host::Lock& lock) { return WriterAt(lock, run); };
  auto written = [&run](host::Lock& lock) { return WrittenSinceWatch(lock, run); };
  if (GaveNameBackToWriter(files, run, published, leased)) {
    return Rotation::kPassAgain;
  }
  bool noted = NoteBothFiles(files, run);
  fs.PauseWatchingWriters(files.pointerLock);
  fs.PauseWatchingWriters(files.workLock);
  if (host::DosError error = fs.SyncDirectory(files.directory); error != host::kDone) {
    static_cast<void>(GiveNameBack(files, run, published));
    static_cast<void>(fs.SyncDirectory(files.directory));
    run.FatalFileStop(error, GuardedOperation::kSyncDirectory);
  }
  if (!noted) {
    // The run cannot tell whether a writer came: the old file takes the name back.
    run.Guard(GiveNameBack(files, run, published), GuardedOperation::kGiveNameBack);
    run.Guard(fs.SyncDirectory(files.directory), GuardedOperation::kSyncDirectory);
    return Rotation::kPassAgain;
  }
  if (GaveNameBackToWriter(files, run, published, written)) {
    return Rotation::kPassAgain;
  }

  // 7. The new records stay. What is left of the old names goes; a name that cannot go is
  // harmless (the next run replaces a work file, and takes care of a set-aside backup). Every
  // lease is let go before the report, so that no board waits on the console.
  if (published == Published::kByExchangeAndLink) {
    static_cast<void>(fs.Delete(files.directory, files.workIn));
  }
  if (files.backupAside) {
    files.backupAside = false;
    static_cast<void>(fs.Delete(files.directory, files.asideIn));
  }
  run.SetUndo(nullptr);
  fs.StopWatchingWriters(files.pointerLock);
  fs.StopWatchingWriters(files.workLock);
  return Rotation::kDone;
}

}  // namespace msgbase
