// The rotation: the work file takes the pointer file's name and the old pointer file the backup
// name, with no moment at which the conference lacks a pointer file of complete records.
#include "msgbase/rotation.h"

#include "msgbase/watch.h"

namespace msgbase {
namespace {

using host::RenameMode;
using runtime::GuardedOperation;

// Whether the name leads to the file the pass read (the pointer file when the pass began).
bool LeadsToPassFile(const ConferenceFiles& files, runtime::Run& run, const std::string& name,
                     GuardedOperation operation) {
  bool leads = false;
  run.Guard(run.files().LeadsTo(files.directory, name, files.pointerLock, leads), operation);
  return leads;
}

// Gives the old records the backup name and the new records the pointer file's name; false
// when another program replaced the pointer file after the last look, and the name stays with
// that program's file.
//
// What the three names hold, on a file system with links and an exchange (the usual case):
//
//   step                 pointer name   work name     backup name
//   before               old records    new records   nothing (deleted) or an undeletable file
//   link(ptr, bkt)       old records    new records   old records
//   exchange(tgl, ptr)   new records    old records   old records
//   delete(tgl)          new records    nothing       old records
//
// The exchange replaces the pointer name at once, so readers see the old file or the new one,
// never neither; and it hands back whatever the pointer name held, so that a file another
// program renamed over the pointer file a moment before is never lost: then the exchange is
// undone. A taken backup name fails the link with 5 and changes nothing. Without the
// exchange, one replacing rename publishes. Without links, the exchange alone, undone if the
// old records cannot then take the backup name; without either, the directory flushed and
// then two renames that never replace, the first undone if the second fails.
bool PutNewRecordsInPlace(const ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();
  const host::Directory& in = files.directory;
  const std::string& pointerName = files.pointerIn;
  const std::string& backupName = files.backupIn;
  const std::string& workName = files.workIn;

  host::DosError linked = fs.Link(in, pointerName, backupName);
  if (linked == host::kDone) {
    if (!LeadsToPassFile(files, run, backupName, GuardedOperation::kKeepBackup)) {
      // Another program's file had taken the pointer name: it keeps it, alone.
      run.Guard(fs.Delete(in, backupName), GuardedOperation::kKeepBackup);
      return false;
    }
  } else if (linked != host::kInvalidFunction) {
    run.FatalFileStop(linked, GuardedOperation::kKeepBackup);
  }

  host::DosError exchanged = fs.Rename(in, workName, pointerName, RenameMode::kExchange);
  if (exchanged == host::kDone) {
    // The work name now holds what the pointer name held. Unless that is the file the pass
    // read, or when the run cannot tell, the exchange is undone.
    bool leads = false;
    host::DosError looked = fs.LeadsTo(in, workName, files.pointerLock, leads);
    if (looked != host::kDone || !leads) {
      run.Guard(fs.Rename(in, workName, pointerName, RenameMode::kExchange),
                GuardedOperation::kGiveNameBack);
      run.Guard(looked, GuardedOperation::kPublish);
      return false;
    }
    if (linked == host::kDone) {
      run.Guard(fs.Delete(in, workName), GuardedOperation::kPublish);
      return true;
    }
    host::DosError kept = fs.Rename(in, workName, backupName, RenameMode::kNoReplace);
    if (kept != host::kDone) {
      static_cast<void>(fs.Rename(in, workName, pointerName, RenameMode::kExchange));
      run.FatalFileStop(kept, GuardedOperation::kKeepBackup);
    }
    return true;
  }
  if (exchanged != host::kInvalidFunction) {
    run.FatalFileStop(exchanged, GuardedOperation::kPublish);
  }
  if (linked == host::kDone) {
    run.Guard(fs.Rename(in, workName, pointerName, RenameMode::kReplace),
              GuardedOperation::kPublish);
    return true;
  }

  // Between these two renames no file bears the pointer name; if the second one fails, the
  // old records go back to it. The work file's name reaches the disk first, so that a power
  // loss between them leaves the new records whole under it.
  run.Guard(fs.SyncDirectory(in), GuardedOperation::kSyncDirectory);
  run.Guard(fs.Rename(in, pointerName, backupName, RenameMode::kNoReplace),
            GuardedOperation::kKeepBackup);
  host::DosError published = fs.Rename(in, workName, pointerName, RenameMode::kNoReplace);
  if (published != host::kDone) {
    static_cast<void>(fs.Rename(in, backupName, pointerName, RenameMode::kNoReplace));
    run.FatalFileStop(published, GuardedOperation::kPublish);
  }
  return true;
}

// The old backup goes, under whatever letter case it is stored; the old records then take the
// backup name in the pointer file's case. One that cannot be deleted keeps its name, which the
// old records then cannot take. Whatever makes the deletion fail, the warning is the same, and
// a run that passes again gives it once.
void DeleteOldBackup(ConferenceFiles& files, runtime::Run& run) {
  if (files.backupDeletionTried) {
    // A pass again: whatever holds the backup name now, the run put there.
    static_cast<void>(run.files().Delete(files.directory, files.backupIn));
    return;
  }
  files.backupDeletionTried = true;
  if (run.files().Delete(files.directory, files.backupStored) != host::kDone) {
    files.backupIn = files.backupStored;
    run.console().BellLine();
    run.console().WriteLine("Warning: Backup file not found.");
    run.console().WriteLine();
    run.SetExitStatus(runtime::ExitStatus::kBackupNotDeleted);
  }
}

// The old pointer file, which such a writer holds, takes its name back; the new records,
// published only for that moment, go with the name, and the backup name goes with the old
// records' second name (the previous backup is deleted already).
void GiveNameBack(const ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();
  run.Guard(fs.Rename(files.directory, files.backupIn, files.pointerIn, RenameMode::kReplace),
            GuardedOperation::kGiveNameBack);
  run.Guard(fs.SyncDirectory(files.directory), GuardedOperation::kSyncDirectory);
}

}  // namespace

Rotation RotateFiles(ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();

  // 1-2. Both files are closed; the pass has flushed the new records to stable storage. The
  // locks stay until the run ends, and the lock on the work file goes with it to the pointer
  // file's name.
  run.Guard(fs.Close(files.pointer), GuardedOperation::kClosePointerFile);
  run.Guard(fs.Close(files.work), GuardedOperation::kCloseWorkFile);

  // 3-4. The old backup goes before the last look, so that nothing slow stands between the
  // look and the publish.
  DeleteOldBackup(files, run);

  // 5. From here on, another program's open of the new file for writing waits until the run
  // knows whether it stays the pointer file. Where the run's own writing kept the hold off
  // (a host that could not open the work file again for reading only), it goes on without.
  bool writerOpen = false;
  run.Guard(fs.HoldOffWriters(files.workLock, writerOpen), GuardedOperation::kHoldOffWriters);

  // 6. The last look: only a pass over a file that nobody touched meanwhile counts.
  if (!PointerFileUnchanged(files, run)) {
    return Rotation::kPassAgain;
  }

  // 7. The rotation.
  if (!PutNewRecordsInPlace(files, run)) {
    return Rotation::kPassAgain;
  }

  // 8-9. A writer whose open found the old file before the publish waits on the run's hold:
  // the old file takes the name back, the writer goes on into it, and the pass is made again.
  // The directory is flushed so that the rotation survives a power loss, and the hold is asked
  // once more, for an open that found the old file just as the name left it.
  if (WriterFoundOldFile(files, run)) {
    GiveNameBack(files, run);
    return Rotation::kPassAgain;
  }
  run.Guard(fs.SyncDirectory(files.directory), GuardedOperation::kSyncDirectory);
  if (WriterFoundOldFile(files, run)) {
    GiveNameBack(files, run);
    return Rotation::kPassAgain;
  }
  return Rotation::kDone;
}

}  // namespace msgbase
