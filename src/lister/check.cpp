// The checks of --check: the pointer file, the directory, the work file, the backup and who
// holds the conference or has its pointer file open for writing, each problem with its fix; and
// the same for every conference of a board.
#include "lister/check.h"

#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lister/describe.h"
#include "lister/fix_commands.h"
#include "msgbase/conference_lock.h"
#include "msgbase/gap_note.h"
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

// The conference a name in MWORK belongs to, "M0012.PTR" in any letter case, with the
// extension of a pointer file, a backup or a work file; -1 for any other name.
int ConferenceOf(std::string_view name) {
  auto upper = [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  };
  if (name.size() != 9 || upper(name[0]) != 'M' || name[5] != '.') {
    return -1;
  }
  int number = 0;
  for (char c : name.substr(1, 4)) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
      return -1;
    }
    number = number * 10 + (c - '0');
  }
  std::string extension;
  for (char c : name.substr(5)) {
    extension += upper(c);
  }
  return extension == msgbase::kPointerExtension || extension == msgbase::kBackupExtension ||
                 extension == msgbase::kWorkExtension
             ? number
             : -1;
}

}  // namespace

int CheckConference(const ListOptions& options, host::FileSystem& files, std::ostream& out) {
  using runtime::GuardedOperation;
  std::string stem = msgbase::BuildConferenceStem(options.conference);
  msgbase::DosPath path = msgbase::SplitDosName(
      msgbase::ConferenceFileName(options.mainDirectory, stem, msgbase::kPointerExtension));
  int problems = 0;
  auto problem = [&](const std::string& what, const std::string& fix,
                     const std::string& otherFix = {}) {
    out << "problem: " << what << "\n  fix: " << AsUser(files.ActingFor(), fix) << "\n";
    if (!otherFix.empty()) {
      out << "  or:  " << AsUser(files.ActingFor(), otherFix) << "\n";
    }
    ++problems;
  };
  int notes = 0;
  auto note = [&](const std::string& what) {
    out << "note: " << what << "\n";
    ++notes;
  };
  auto summary = [&] {
    out << "conference " << options.conference << ": "
        << (problems == 0 ? std::string("a run would succeed")
                          : "a run would not succeed (" +
                                Counted(static_cast<std::uint64_t>(problems), "problem") + ")")
        << "\n";
    if (problems == 0 && options.strict && notes > 0) {
      out << "--strict: " << Counted(static_cast<std::uint64_t>(notes), "note") << ": status "
          << kDataProblem << "\n";
      return kDataProblem;
    }
    return problems == 0 ? kListed : kDataProblem;
  };

  host::Directory directory;
  if (files.OpenDirectory(path.directory, directory) != host::kDone) {
    problem("the directory " + InMwork(options.mainDirectory) +
                " cannot be opened: every run is "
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
  std::string workName = nameOf(msgbase::kWorkExtension);
  std::string backupName = nameOf(msgbase::kBackupExtension);
  const std::string pointerPath = FullPath(directory, pointerName);
  const std::string workPath = FullPath(directory, workName);
  const std::string backupPath = FullPath(directory, backupName);
  host::FileFacts pointer;
  host::FileFacts folder;
  host::FileFacts work;
  host::FileFacts backup;
  static_cast<void>(files.Inspect(directory, pointerName, pointer));
  static_cast<void>(files.Inspect(directory, ".", folder));
  static_cast<void>(files.Inspect(directory, workName, work));
  static_cast<void>(files.Inspect(directory, backupName, backup));
  bool pointerThere = pointer.exists && pointer.regular;
  // A publish that a board's new pointer file cut short: the run's new records and the old
  // ones kept under the work and backup names, beside the board's file.
  bool gapLeft =
      msgbase::GapLeft(files, directory, files.NoteIn(directory, nameOf(msgbase::kLockExtension)),
                       pointerName, workName, backupName);
  bool wholeBackup = backup.exists && backup.regular && backup.size % kRecordSize == 0;
  bool wholeWork = work.exists && work.regular && work.size > 0 && work.size % kRecordSize == 0;
  // With no pointer file and no backup, a work file that a run could not publish is the one
  // copy of the records: its fix takes it for the pointer file, and nothing says to remove it.
  bool workIsTheRecords = !pointerThere && !pointer.exists && wholeWork && !wholeBackup;

  // 1. The pointer file: there, whole, and the run's to replace. Where it is missing, the
  // backup (the records before the last run) or a work file that a run could not publish
  // (the records after it) takes its place.
  if (!pointerThere) {
    std::string what = shown + (pointer.exists ? " is not a regular file" : " is not there") +
                       ": every run is refused with status 2";
    if (pointer.exists) {
      problem(what, "put the conference's pointer file in the place of " + pointerPath);
    } else if (wholeBackup) {
      problem(what + " (the records before the last run are in " + backupName + ")",
              CopyBack(backupPath, pointerPath, backup.readOnly),
              wholeWork && !work.readOnly
                  ? Rename(workPath, pointerPath) + "   # keeps the last run's change"
                  : std::string());
    } else if (workIsTheRecords) {
      problem(what + " (the last run's records are in " + workName + ")",
              Rename(workPath, pointerPath) +
                  (work.readOnly ? " && " + MakeWritable(pointerPath) : std::string()));
    } else {
      problem(what + ", and there is no " + stem + ".BKT to take its place",
              "put the conference's pointer file back as " + pointerPath +
                  ", or run on another conference");
    }
  } else {
    if (pointer.readOnly || !pointer.mayWrite) {
      problem(shown + (pointer.readOnly ? " is read-only" : " may not be written by you") +
                  ": every run is refused with status 2",
              pointer.readOnly ? MakeWritable(pointerPath) : "run as the file's owner, or as root");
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
              CutTo(pointerPath, whole),
              wholeBackup ? CopyBack(backupPath, pointerPath, backup.readOnly) +
                                "   # the records before the last run"
                          : std::string());
    }
  }

  if (gapLeft) {
    problem(shown +
                " is a file a board made while a run gave the records their new names (the "
                "run's new records are in " +
                workName + ", the old ones in " + backupName +
                "): " + StopAt(host::kAccessDenied, GuardedOperation::kPointerNameTaken),
            AppendTo(pointerPath, workPath) + " && " + RemoveFile(pointerPath) + " && " +
                Rename(workPath, pointerPath) + "   # with the board idle: keeps every record");
  }

  // 2. The directory, the work file and the backup.
  if (!folder.mayWrite) {
    problem("MWORK may not be written by you: " +
                StopAt(host::kAccessDenied, GuardedOperation::kCreateWorkFile),
            folder.readOnly ? MakeWritable(FullPath(directory, "."))
                            : "run as the board's account, or let it write MWORK");
  }
  if (work.exists && (!work.regular || work.readOnly) && !workIsTheRecords) {
    problem(workName + (work.regular ? " is read-only" : " is not a regular file") + ": " +
                StopAt(host::kAccessDenied, GuardedOperation::kCreateWorkFile),
            RemoveFile(workPath) + "   # an earlier run left it");
  } else if (work.exists && pointerThere && !gapLeft) {
    note(workName + " was left by an earlier run (" + Counted(work.size, "byte") +
         "): the next run replaces it");
  }
  if (backup.exists && (backup.readOnly || !backup.regular)) {
    problem(backupName + (backup.regular ? " is read-only" : " is not a regular file") +
                ": every run warns, then " +
                StopAt(host::kAccessDenied, GuardedOperation::kKeepBackup).substr(10),
            backup.regular ? MakeWritable(backupPath) : RemoveFile(backupPath));
  } else if (!backup.exists && pointerThere) {
    note("there is no " + stem +
         ".BKT yet: the next run warns that it found none and ends "
         "with status 6");
  }

  // 3. Another run, a listing, or a board that has the pointer file open for writing.
  host::File file;
  if (pointerThere &&
      files.OpenForReading(directory, pointerName, kRecordSize, file) == host::kDone) {
    host::Lock lock;
    bool writerOpen = false;
    std::string holder;
    bool held = msgbase::ConferenceHeld(files, directory, nameOf(msgbase::kLockExtension), holder);
    if (!held && files.Hold(file, lock) == host::kDone) {
      static_cast<void>(files.WatchWriters(lock, writerOpen));
    }
    files.Unlock(lock);
    std::string writers = writerOpen ? files.WritersOf(file) : std::string();
    static_cast<void>(files.Close(file));
    if (held) {
      problem("the conference is held by another run" +
                  (holder.empty() ? std::string() : " (" + holder + ")") +
                  ": a run waits up to 30 seconds, then ends with status 9",
              "wait until it has ended");
    } else if (writerOpen) {
      problem("another program (" + (writers.empty() ? std::string("a board node") : writers) +
                  ") has " + shown +
                  " open for writing: a run waits up to 30 seconds, then ends with status 9",
              "let it close the file, then run");
    }
  }
  files.CloseDirectory(directory);
  return summary();
}

int CheckBoard(const ListOptions& options, host::FileSystem& files, std::ostream& out) {
  msgbase::DosPath path = msgbase::SplitDosName(msgbase::ConferenceFileName(
      options.mainDirectory, msgbase::BuildConferenceStem(0), msgbase::kPointerExtension));
  host::Directory directory;
  if (files.OpenDirectory(path.directory, directory) != host::kDone) {
    out << "problem: the directory " << options.mainDirectory
        << "/MWORK cannot be opened: every run is refused with status 2\n"
        << "  fix: give the board's main directory, the one that holds MWORK\n"
        << "board " << options.mainDirectory << ": no conference can be checked\n";
    return kDataProblem;
  }
  std::string shown = FullPath(directory, ".");
  std::set<int> conferences;
  for (const std::string& name : files.NamesIn(directory)) {
    if (int conference = ConferenceOf(name); conference >= 0) {
      conferences.insert(conference);
    }
  }
  files.CloseDirectory(directory);
  std::vector<int> failing;
  for (int conference : conferences) {
    ListOptions one = options;
    one.conference = static_cast<std::int16_t>(conference);
    one.everyConference = false;
    if (CheckConference(one, files, out) != kListed) {
      failing.push_back(conference);
    }
  }
  out << "board " << shown << ": " << Counted(conferences.size(), "conference");
  if (conferences.empty()) {
    out << ", no pointer file (Mnnnn.PTR) to run on\n";
    return kDataProblem;
  }
  if (failing.empty()) {
    out << ", every run would succeed\n";
    return kListed;
  }
  out << ", a run would not succeed on " << failing.size() << " (";
  for (std::size_t at = 0; at < failing.size(); ++at) {
    out << (at == 0 ? "" : ", ") << failing[at];
  }
  out << ")\n";
  return kDataProblem;
}

}  // namespace lister
