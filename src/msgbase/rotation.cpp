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
// then take the backup name; without either, two renames that never replace, the first undone
// if the second fails.
void PutNewRecordsInPlace(const ConferenceFiles& files, const std::string& pointerName,
                          const std::string& backupName, runtime::Run& run) {
  host::FileSystem& fs = run.files();
  const std::string& caseLike = files.pointer.storedName;

  host::DosError linked = fs.Link(pointerName, backupName, caseLike);
  if (linked == host::kDone) {
    run.Guard(fs.Rename(files.workName, pointerName, RenameMode::kReplace, caseLike),
              GuardedOperation::kPublish);
    return;
  }
  if (linked != host::kInvalidFunction) {
    run.FatalFileStop(linked, GuardedOperation::kKeepBackup);
  }

  host::DosError exchanged =
      fs.Rename(files.workName, pointerName, RenameMode::kExchange, caseLike);
  if (exchanged == host::kDone) {
    // The work name now holds the old records.
    host::DosError kept = fs.Rename(files.workName, backupName, RenameMode::kNoReplace, caseLike);
    if (kept != host::kDone) {
      static_cast<void>(fs.Rename(files.workName, pointerName, RenameMode::kExchange, caseLike));
      run.FatalFileStop(kept, GuardedOperation::kKeepBackup);
    }
    return;
  }
  if (exchanged != host::kInvalidFunction) {
    run.FatalFileStop(exchanged, GuardedOperation::kPublish);
  }

  // Between these two renames no file bears the pointer name; if the second one fails, the
  // old records go back to it.
  run.Guard(fs.Rename(pointerName, backupName, RenameMode::kNoReplace, caseLike),
            GuardedOperation::kKeepBackup);
  host::DosError published =
      fs.Rename(files.workName, pointerName, RenameMode::kNoReplace, caseLike);
  if (published != host::kDone) {
    static_cast<void>(fs.Rename(backupName, pointerName, RenameMode::kNoReplace, caseLike));
    run.FatalFileStop(published, GuardedOperation::kPublish);
  }
}

}  // namespace

void RotateFiles(const cmdline::RunOptions& options, ConferenceFiles& files, runtime::Run& run) {
  host::FileSystem& fs = run.files();

  // 1-2. Both files are closed; the pass has flushed the new records to stable storage. The
  // locks stay until the run ends, and the lock on the work file goes with it to the pointer
  // file's name.
  run.Guard(fs.Close(files.pointer), GuardedOperation::kClosePointerFile);
  run.Guard(fs.Close(files.work), GuardedOperation::kCloseWorkFile);

  // 3-4. The old backup goes. Whatever makes that fail, the warning is the same.
  std::string backupName = ConferenceFileName(options.mainDirectory, files.stem, kBackupExtension);
  if (fs.Delete(backupName) != host::kDone) {
    run.console().BellLine();
    run.console().WriteLine("Warning: Backup file not found.");
    run.console().WriteLine();
    run.SetExitStatus(runtime::ExitStatus::kBackupNotDeleted);
  }

  // 5-7. The rotation, and the directory flushed so that it survives a power loss.
  std::string pointerName =
      ConferenceFileName(options.mainDirectory, files.stem, kPointerExtension);
  PutNewRecordsInPlace(files, pointerName, backupName, run);
  run.Guard(fs.SyncDirectory(pointerName), GuardedOperation::kSyncDirectory);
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
