// The checks of --check: the pointer file, the directory, the work file, the backup and who
// holds the conference, each problem with its fix.
#include "lister/check.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "lister/describe.h"
#include "msgbase/conference_lock.h"
#include "msgbase/pointer_record.h"
#include "runtime/run.h"

namespace lister {
namespace {

using msgbase::kRecordSize;

// "every run stops with 005 at 0004:00B5 (giving the old records the backup name)"
std::string StopAt(host::DosError error, runtime::GuardedOperation operation) {
  std::string number = std::to_string(error);
  number.insert(0, number.size() < 3 ? 3 - number.size() : 0, '0');
  std::string doing;
  for (const runtime::StopPlace& place : runtime::kStopPlaces) {
    if (place.operation == operation) {
      doing = place.doing;
    }
  }
  return "every run stops with " + number + " at " + std::string(runtime::StopLocation(operation)) +
         " (" + doing + ")";
}

}  // namespace

int CheckConference(const ListOptions& options, host::FileSystem& files, std::ostream& out) {
  using runtime::GuardedOperation;
  std::string stem = msgbase::BuildConferenceStem(options.conference);
  msgbase::DosPath path = msgbase::SplitDosName(
      msgbase::ConferenceFileName(options.mainDirectory, stem, msgbase::kPointerExtension));
  int problems = 0;
  auto problem = [&](const std::string& what, const std::string& fix) {
    out << "problem: " << what << "\n  fix: " << fix << "\n";
    ++problems;
  };
  auto note = [&](const std::string& what) { out << "note: " << what << "\n"; };
  auto summary = [&] {
    out << "conference " << options.conference << ": "
        << (problems == 0 ? std::string("a run would succeed")
                          : "a run would not succeed (" +
                                Counted(static_cast<std::uint64_t>(problems), "problem") + ")")
        << "\n";
    return problems == 0 ? kListed : kDataProblem;
  };

  host::Directory directory;
  if (files.OpenDirectory(path.directory, directory) != host::kDone) {
    problem("the directory " + options.mainDirectory +
                "/MWORK cannot be opened: every run is "
                "refused with status 2",
            "give /D: the board's main directory, the one that holds MWORK");
    return summary();
  }
  std::string pointerName = files.NameIn(directory, path.leaf, {});
  if (files.ActAsOwner(directory, pointerName) != host::kDone) {
    problem(
        "a root run would not have the rights it needs here: every run is refused with "
        "status 2",
        "make the pointer file the board's, not root's");
    files.CloseDirectory(directory);
    return summary();
  }
  auto nameOf = [&](std::string_view extension) {
    return files.NameIn(
        directory,
        msgbase::SplitDosName(msgbase::ConferenceFileName(options.mainDirectory, stem, extension))
            .leaf,
        pointerName);
  };
  std::string shown = stem + std::string(msgbase::kPointerExtension);

  // 1. The pointer file: there, whole, and the run's to replace.
  host::FileFacts pointer;
  static_cast<void>(files.Inspect(directory, pointerName, pointer));
  if (!pointer.exists || !pointer.regular) {
    problem(shown + (pointer.exists ? " is not a regular file" : " is not there") +
                ": every run is refused with status 2",
            pointer.exists ? "put the conference's pointer file in its place"
                           : "restore it from " + stem + ".BKT, or run on another conference");
  } else {
    if (pointer.readOnly || !pointer.mayWrite) {
      problem(shown + (pointer.readOnly ? " is read-only" : " may not be written by you") +
                  ": every run is refused with status 2",
              pointer.readOnly ? "make it writable (chmod u+w)"
                               : "run as the file's owner, or as root");
    } else if (pointer.othersOwn) {
      note("the new " + shown +
           " would belong to you, not to its owner: run as the owner, or "
           "as root, to keep the owner");
    }
    if (std::uint64_t partial = pointer.size % kRecordSize; partial != 0) {
      std::uint64_t whole = pointer.size - partial;
      problem(shown + " ends in a partial record of " + Counted(partial, "byte") + " after " +
                  Counted(whole / kRecordSize, "whole record") + ": " +
                  StopAt(host::kShortRead, GuardedOperation::kReadRecords),
              "cut it to its whole records (truncate -s " + std::to_string(whole) +
                  "), or restore the backup");
    }
  }

  // 2. The directory, the work file and the backup.
  host::FileFacts folder;
  static_cast<void>(files.Inspect(directory, ".", folder));
  if (!folder.mayWrite) {
    problem("MWORK may not be written by you: " +
                StopAt(host::kAccessDenied, GuardedOperation::kCreateWorkFile),
            "run as the board's account, or let it write MWORK");
  }
  host::FileFacts work;
  std::string workName = nameOf(msgbase::kWorkExtension);
  static_cast<void>(files.Inspect(directory, workName, work));
  if (work.exists && (!work.regular || work.readOnly)) {
    problem(workName + (work.regular ? " is read-only" : " is not a regular file") + ": " +
                StopAt(host::kAccessDenied, GuardedOperation::kCreateWorkFile),
            "remove " + workName + ", which an earlier run left");
  } else if (work.exists) {
    note(workName + " was left by an earlier run (" + Counted(work.size, "byte") +
         "): the next run replaces it");
  }
  host::FileFacts backup;
  std::string backupName = nameOf(msgbase::kBackupExtension);
  static_cast<void>(files.Inspect(directory, backupName, backup));
  if (backup.exists && (backup.readOnly || !backup.regular)) {
    problem(backupName + (backup.regular ? " is read-only" : " is not a regular file") +
                ": every run warns, then " +
                StopAt(host::kAccessDenied, GuardedOperation::kKeepBackup).substr(10),
            "make " + backupName + " writable, or remove it");
  } else if (!backup.exists) {
    note("there is no " + stem +
         ".BKT yet: the next run warns that it found none and ends "
         "with status 6");
  }

  // 3. Another run, a listing, or a board that has the pointer file open for writing.
  host::File file;
  if (pointer.exists && pointer.regular &&
      files.OpenForReading(directory, pointerName, kRecordSize, file) == host::kDone) {
    host::Lock lock;
    bool writerOpen = false;
    std::string holder;
    bool held = msgbase::ConferenceHeld(files, directory, nameOf(msgbase::kLockExtension), holder);
    if (!held && files.Hold(file, lock) == host::kDone) {
      static_cast<void>(files.WatchWriters(lock, writerOpen));
    }
    files.Unlock(lock);
    static_cast<void>(files.Close(file));
    if (held) {
      problem("the conference is held by another run" +
                  (holder.empty() ? std::string() : " (" + holder + ")") +
                  ": a run waits up to 30 seconds, then ends with status 9",
              "wait until it has ended");
    } else if (writerOpen) {
      problem("another program (a board node) has " + shown +
                  " open for writing: a run waits up to 30 seconds, then ends with status 9",
              "let the board close it, then run");
    }
  }
  files.CloseDirectory(directory);
  return summary();
}

}  // namespace lister
