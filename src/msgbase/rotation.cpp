#include "msgbase/rotation.h"

#include "msgbase/pointer_record.h"

namespace msgbase {
namespace {

using host::RenameMode;
using runtime::GuardedOperation;

// Gives the old records the backup name and the new records the pointer file's name.
//
// What the three names hold, on a file system with links (the usual case):
//
//   step               pointer name   work name     backup name
//   before             old records    new records   nothing (deleted) or an undeletable file
//   link(ptr, bkt)     old records    new records   old records
//   rename(tgl, ptr)   new records    nothing       old records
//
// The rename replaces the pointer name at once, so readers see the old file or the new one,
// never neither. A taken backup name fails the link with 5 and changes nothing. Without links,
// an exchange of the work and pointer names does the same, undone if the old records cannot
// then take the backup name; without either, the directory flushed and then two renames that
// never replace, the first undone if the second fails.
void PutNewRecordsInPlace(const ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();
  const host::Directory& in = files.directory;
  const std::string& pointerName = files.pointerIn;
  const std::string& backupName = files.backupIn;
  const std::string& workName = files.workIn;

  host::DosError linked = fs.Link(in, pointerName, backupName);
  if (linked == host::kDone) {
    run.Guard(fs.Rename(in, workName, pointerName, RenameMode::kReplace),
              GuardedOperation::kPublish);
    return;
  }
  if (linked != host::kInvalidFunction) {
    run.FatalFileStop(linked, GuardedOperation::kKeepBackup);
  }

  host::DosError exchanged = fs.Rename(in, workName, pointerName, RenameMode::kExchange);
  if (exchanged == host::kDone) {
    // The work name now holds the old records.
    host::DosError kept = fs.Rename(in, workName, backupName, RenameMode::kNoReplace);
    if (kept != host::kDone) {
      static_cast<void>(fs.Rename(in, workName, pointerName, RenameMode::kExchange));
      run.FatalFileStop(kept, GuardedOperation::kKeepBackup);
    }
    return;
  }
  if (exchanged != host::kInvalidFunction) {
    run.FatalFileStop(exchanged, GuardedOperation::kPublish);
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
}

}  // namespace

void RotateFiles(ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();

  // 1-2. Both files are closed; the pass has flushed the new records to stable storage. The
  // locks stay until the run ends, and the lock on the work file goes with it to the pointer
  // file's name.
  run.Guard(fs.Close(files.pointer), GuardedOperation::kClosePointerFile);
  run.Guard(fs.Close(files.work), GuardedOperation::kCloseWorkFile);

  // 3-4. The old backup goes. Whatever makes that fail, the warning is the same.
  if (fs.Delete(files.directory, files.backupIn) != host::kDone) {
    run.console().BellLine();
    run.console().WriteLine("Warning: Backup file not found.");
    run.console().WriteLine();
    run.SetExitStatus(runtime::ExitStatus::kBackupNotDeleted);
  }

  // 5-7. The rotation, and the directory flushed so that it survives a power loss.
  PutNewRecordsInPlace(files, run);
  run.Guard(fs.SyncDirectory(files.directory), GuardedOperation::kSyncDirectory);
}

void CompletionReport(const cmdline::RunOptions& options, runtime::Console& console) {
  console.WriteLine();
  console.WriteLine("ZAPMARK operations done.");
  console.BellLine();
  std::string line = "The ";
  line += options.flagLetter;
  line += " message flag in conference " + runtime::Decimal(options.conference);
  if (options.message != 0) {
    line += " for message " + runtime::Decimal(options.message) + " is ";
  } else {
    line += " are ";
  }
  line += "now ";
  switch (options.status) {
    case 2:
      line += "toggled.";
      break;
    case 1:
      line += "set to ON";
      break;
    default:
      line += "set to OFF";
      break;
  }
  console.WriteLine(line);
  console.WriteLine();
}

}  // namespace msgbase
