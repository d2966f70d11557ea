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
#include "lister/formats.h"
#include "msgbase/conference_lock.h"
#include "msgbase/gap_note.h"
#include "msgbase/open_files.h"
#include "msgbase/pointer_record.h"
#include "runtime/run.h"

namespace lister {
namespace {

using msgbase::kRecordSize;

// "every run stops with 005 at 0004:00B5 (giving the old records the backup name)"
std::string StopAt(host::DosError error, runtime::GuardedOperation operation) {
  std::string number = std::to_string(error);
  // DOS error numbers are shown with at least three digits: 5 gives "5", one character long, so
  // two zeros go in front and it reads "005". The size test keeps the unsigned subtraction from
  // wrapping when the number is already longer.
  number.insert(0, number.size() < 3 ? 3 - number.size() : 0, '0');
  std::string doing;
  // An operation missing from the table leaves the text empty, and the message then ends in "()".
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

// Whether the board's MWORK is a symbolic link, found in the main directory as the runs find
// MWORK there.
bool MworkIsLink(host::FileSystem& files, const std::string& mainDirectory) {
  host::Directory main;
  if (mainDirectory.empty() || files.OpenDirectory(mainDirectory, main) != host::kDone) {
    return false;
  }
  host::FileFacts facts;
  bool link =
      files.Inspect(main, files.NameIn(main, "MWORK", {}), facts) == host::kDone && facts.link;
  files.CloseDirectory(main);
  return link;
}

// The user whose rights a check that started as root took; empty where it took none.
std::string ActingFor(host::FileSystem& files) {
  host::RootRights* root = files.Can().root;
  return root != nullptr ? root->ActingFor() : std::string();
}

// Who may not go where a link leads: the board's account, for a check with its rights.
std::string WhoMayNot(host::FileSystem& files) {
  return ActingFor(files).empty() ? std::string("you") : std::string("the board's account");
}

// What the check of one conference found, for the board's line.
struct Checked {
  int problems = 0;
  int notes = 0;
};

// A finding as a CSV row or a JSON object's members.
struct Finding {
  std::string kind;  // "problem" or "note"
  std::string what;
  std::string fix;
  std::string otherFix;
};

std::string CsvRow(const std::string& conference, const Finding& finding) {
  return conference + "," + finding.kind + "," + CsvField(finding.what) + "," +
         CsvField(finding.fix) + "," + CsvField(finding.otherFix) + "\n";
}

// The check of one conference, in the options' format (the CSV header where `header`); what it
// found in `checked`.
int CheckOne(const ListOptions& options, host::FileSystem& files, std::ostream& out, bool header,
             Checked& checked) {
  using runtime::GuardedOperation;
  std::string stem = msgbase::BuildConferenceStem(options.conference);
  msgbase::DosPath path = msgbase::SplitDosName(
      msgbase::ConferenceFileName(options.mainDirectory, stem, msgbase::kPointerExtension));
  const bool text = !options.csv && !options.json;
  std::vector<Finding> found;
  int& problems = checked.problems;
  auto problem = [&](const std::string& what, const std::string& fix,
                     const std::string& otherFix = {}) {
    std::string shownFix = AsUser(ActingFor(files), fix);
    std::string shownOther = otherFix.empty() ? otherFix : AsUser(ActingFor(files), otherFix);
    if (text) {
      out << "problem: " << what << "\n  fix: " << shownFix << "\n";
      if (!shownOther.empty()) {
        out << "  or:  " << shownOther << "\n";
      }
    }
    found.push_back({"problem", what, shownFix, shownOther});
    ++problems;
  };
  int& notes = checked.notes;
  auto note = [&](const std::string& what) {
    if (text) {
      out << "note: " << what << "\n";
    }
    found.push_back({"note", what, {}, {}});
    ++notes;
  };
  auto summary = [&] {
    std::string result = problems == 0
                             ? std::string("a run would succeed")
                             : "a run would not succeed (" +
                                   Counted(static_cast<std::uint64_t>(problems), "problem") + ")";
    bool strictly = problems == 0 && options.strict && notes > 0;
    std::string strictNote = Counted(static_cast<std::uint64_t>(notes), "note") + ": status " +
                             std::to_string(kDataProblem);
    int status = problems == 0 && !strictly ? kListed : kDataProblem;
    std::string conference = std::to_string(options.conference);
    if (text) {
      out << "conference " << conference << ": " << result << "\n";
      if (strictly) {
        out << "--strict: " << strictNote << "\n";
      }
    } else if (options.csv) {
      out << (header ? "conference,kind,text,fix,or\n" : "");
      for (const Finding& finding : found) {
        out << CsvRow(conference, finding);
      }
      out << CsvRow(conference, {"result", result, {}, {}});
      if (strictly) {
        out << CsvRow(conference, {"strict", strictNote, {}, {}});
      }
    } else {
      out << "{\"conference\":" << conference
          << ",\"run_would_succeed\":" << (problems == 0 ? "true" : "false")
          << ",\"status\":" << status << ",\"problems\":[";
      const char* comma = "";
      for (const Finding& finding : found) {
        if (finding.kind == "problem") {
          out << comma << "{\"text\":" << JsonString(finding.what)
              << ",\"fix\":" << JsonString(finding.fix);
          if (!finding.otherFix.empty()) {
            out << ",\"or\":" << JsonString(finding.otherFix);
          }
          out << "}";
          comma = ",";
        }
      }
      out << "],\"notes\":[";
      comma = "";
      for (const Finding& finding : found) {
        if (finding.kind == "note") {
          out << comma << JsonString(finding.what);
          comma = ",";
        }
      }
      out << "]}\n";
    }
    return status;
  };

  host::Directory directory;
  const bool opened = files.OpenDirectory(path.directory, directory) == host::kDone;
  if (!opened && MworkIsLink(files, options.mainDirectory)) {
    problem(InMwork(options.mainDirectory) +
                " is a symbolic link leading out of the board, to a directory " + WhoMayNot(files) +
                " may not go into: every run is refused with status 2",
            "remove the link, and make MWORK a directory of the board's own",
            "run as the account that owns the directory the link leads to");
    return summary();
  }
  if (!opened) {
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
  // An MWORK that leads where the board's account may not write: what is wrong is the link.
  const bool mworkLinkedOut = !folder.mayWrite && MworkIsLink(files, options.mainDirectory);
  // A publish that a board's new pointer file cut short: the run's new records and the old
  // ones kept under the work and backup names, beside the board's file.
  host::Notes* lockNotes = files.Can().notes;
  bool gapLeft = msgbase::GapLeft(
      files, directory,
      lockNotes != nullptr ? lockNotes->NoteIn(directory, nameOf(msgbase::kLockExtension)) : "",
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
  } else if (pointer.link && !pointer.mayWrite) {
    // Neither a chmod nor a cut of the file it leads to: that file is not the board's.
    problem(shown + " is a symbolic link to a file " + WhoMayNot(files) +
                " may not write: every run is refused with status 2",
            RemoveFile(pointerPath) +
                "   # the link alone; then put the conference's pointer file in its place",
            "run as the account that owns the file the link leads to");
  } else if (!mworkLinkedOut) {
    // (Behind an MWORK that leads out of the board, the pointer file is not the board's to
    // change: the link is what is told, below.)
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
  if (mworkLinkedOut) {
    problem("MWORK is a symbolic link leading out of the board, to a directory " +
                WhoMayNot(files) + " may not write: " +
                (pointerThere && pointer.mayWrite && !pointer.readOnly
                     ? StopAt(host::kAccessDenied, GuardedOperation::kCreateWorkFile)
                     : std::string("every run is refused with status 2")),
            "remove the link, and make MWORK a directory of the board's own",
            "run as the account that owns the directory the link leads to");
  } else if (!folder.mayWrite) {
    problem("MWORK may not be written by you: " +
                StopAt(host::kAccessDenied, GuardedOperation::kCreateWorkFile),
            folder.readOnly ? MakeWritable(FullPath(directory, "."))
                            : "run as the board's account, or let it write MWORK");
  }
  // What a killed run left, as the next run puts it right before it makes its work file and
  // looks at the backup.
  msgbase::ConferenceNames left;
  left.stem = stem;
  left.workName = msgbase::ConferenceFileName(options.mainDirectory, stem, msgbase::kWorkExtension);
  left.backupName =
      msgbase::ConferenceFileName(options.mainDirectory, stem, msgbase::kBackupExtension);
  left.directory = directory;
  left.pointerIn = pointerName;
  msgbase::NameConferenceFiles(files, options.mainDirectory, left);
  msgbase::LeftByKilledRun leftover;
  if (!mworkLinkedOut) {
    leftover = msgbase::FindLeftByKilledRun(left, files);
  }
  // A work name the run would never follow nor empty: a symbolic link, or the pointer file
  // under a second name that no killed run left.
  bool workIsPointer = pointerThere && work.exists && !work.link &&
                       pointer.identity != host::FileIdentity{} &&
                       work.identity == pointer.identity && workName != pointerName;
  if (mworkLinkedOut) {
    // Nothing behind the link is the board's to mend.
  } else if (leftover.workIsPointer) {
    note(workName + " is a second name of " + shown +
         ", left by a killed run: the next run removes that name");
  } else if ((work.link || workIsPointer) && !workIsTheRecords) {
    problem(workName + (work.link ? " is a symbolic link" : " is a second name of " + shown) +
                ": " + StopAt(host::kAccessDenied, GuardedOperation::kCreateWorkFile),
            RemoveFile(workPath) + (work.link ? "   # the link goes, not what it leads to"
                                              : "   # the pointer file keeps its own name"));
  } else if (work.exists && (!work.regular || work.readOnly) && !workIsTheRecords) {
    problem(workName + (work.regular ? " is read-only" : " is not a regular file") + ": " +
                StopAt(host::kAccessDenied, GuardedOperation::kCreateWorkFile),
            RemoveFile(workPath) + "   # an earlier run left it");
  } else if (work.exists && pointerThere && !gapLeft) {
    note(workName + " was left by an earlier run (" + Counted(work.size, "byte") +
         "): the next run replaces it");
  }
  std::string backupShown = backupName;
  std::string backupShownPath = backupPath;
  // Anything but a regular file under the backup name or the previous backup's aside name is
  // a backup that no run can delete or move: it goes out of the way by hand, kept.
  auto movedAway = [](const std::string& inTheWay) {
    return Rename(inTheWay, inTheWay + "-moved") + "   # not a backup: out of the runs' way";
  };
  bool asideBlocked = false;
  if (!mworkLinkedOut) {
    const std::string asidePath = FullPath(directory, left.asideIn);
    using Aside = msgbase::LeftByKilledRun::Aside;
    if (leftover.publishUndone) {
      note(workName + " and " + backupName + " hold the old records, written since a run was " +
           "killed just after it published: the next run gives them the pointer name back, and " +
           "the killed run's change goes");
    } else if (leftover.giveBackUnfinished) {
      note(backupName + " holds the old records, which a board wrote after a run published: " +
           "the run was killed while it gave them the pointer name back, as the lock file " +
           "notes, and the next run gives it them, and the killed run's change goes");
    } else if (leftover.backupIsPointer) {
      note(backupName + " is a second name of " + shown +
           ", left by a killed run: the next run removes that name");
    }
    if (leftover.backupIsPointer || leftover.giveBackUnfinished) {
      backup = host::FileFacts{};
    }
    if (leftover.asideIsPointer) {
      note(left.asideIn + " is a second name of " + shown +
           ", left by a killed run: the next run removes that name");
    }
    host::FileFacts aside;
    static_cast<void>(files.Inspect(directory, left.asideIn, aside));
    switch (leftover.aside) {
      case Aside::kTakesBackupName:
      case Aside::kReplacesBackup:
        note(left.asideIn + " is the previous backup, set aside by a killed run: the next run " +
             (leftover.aside == Aside::kTakesBackupName
                  ? "gives it back its name"
                  : "puts it in the place of the empty " + backupName));
        backup = aside;
        backupShown = left.asideIn;
        backupShownPath = asidePath;
        break;
      case Aside::kGoes:
        note(left.asideIn + " is an older backup that a killed run left beside " + backupName +
             ": the next run removes it");
        break;
      case Aside::kInTheWay:
        if (aside.regular && !aside.link) {
          problem(left.asideIn + " is read-only beside " + backupName +
                      ", so the next run can neither remove it nor set " + backupName +
                      " aside: every run warns, then " +
                      StopAt(host::kAccessDenied, GuardedOperation::kKeepBackup).substr(10),
                  RemoveFile(asidePath) + "   # an older backup a killed run left");
        } else if (aside.exists) {
          asideBlocked = true;
          problem(left.asideIn + " is not a regular file: every run warns, then " +
                      StopAt(host::kAccessDenied, GuardedOperation::kKeepBackup).substr(10),
                  movedAway(asidePath));
        }
        break;
      case Aside::kNone:
        break;
    }
  }
  if (mworkLinkedOut) {
    // As for the work file.
  } else if (backup.exists && (backup.readOnly || !backup.regular)) {
    problem(backupShown + (backup.regular ? " is read-only" : " is not a regular file") +
                ": every run warns, then " +
                StopAt(host::kAccessDenied, GuardedOperation::kKeepBackup).substr(10),
            backup.regular ? MakeWritable(backupShownPath) : movedAway(backupShownPath));
  } else if (!backup.exists && pointerThere && !asideBlocked) {
    note("there is no " + stem +
         ".BKT yet: the next run warns that it found none and ends "
         "with status 6");
  }

  // 3. Another run, or a board that has the pointer file open for writing.
  host::File file;
  if (pointerThere && files.Open(directory, pointerName, kRecordSize, host::Access::kForReading,
                                 file) == host::kDone) {
    host::Lock lock;
    bool writerOpen = false;
    std::string holder;
    bool held =
        msgbase::ConferenceHeld(files, directory, nameOf(msgbase::kLockExtension), holder, &file);
    if (!held && files.BeginWatch(file, lock) == host::kDone) {
      static_cast<void>(files.WatchAnew(lock, host::Renewal::kWriters, writerOpen));
    }
    files.Unlock(lock);
    host::OtherPrograms* others = files.Can().otherPrograms;
    std::string writers = writerOpen && others != nullptr ? others->WritersOf(file) : std::string();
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

}  // namespace

int CheckConference(const ListOptions& options, host::FileSystem& files, std::ostream& out) {
  Checked checked;
  return CheckOne(options, files, out, true, checked);
}

int CheckBoard(const ListOptions& options, host::FileSystem& files, std::ostream& out) {
  msgbase::DosPath path = msgbase::SplitDosName(msgbase::ConferenceFileName(
      options.mainDirectory, msgbase::BuildConferenceStem(0), msgbase::kPointerExtension));
  const bool text = !options.csv && !options.json;
  if (options.csv) {
    out << "conference,kind,text,fix,or\n";
  }
  host::Directory directory;
  if (files.OpenDirectory(path.directory, directory) != host::kDone) {
    Finding problem{"problem",
                    "the directory " + options.mainDirectory +
                        "/MWORK cannot be opened: every run is refused with status 2",
                    "give the board's main directory, the one that holds MWORK",
                    {}};
    if (MworkIsLink(files, options.mainDirectory)) {
      problem = {"problem",
                 options.mainDirectory +
                     "/MWORK is a symbolic link leading out of the board, to a directory " +
                     WhoMayNot(files) + " may not go into: every run is refused with status 2",
                 "remove the link, and make MWORK a directory of the board's own",
                 "run as the account that owns the directory the link leads to"};
    }
    if (text) {
      out << "problem: " << problem.what << "\n  fix: " << problem.fix << "\n"
          << (problem.otherFix.empty() ? std::string() : "  or:  " + problem.otherFix + "\n")
          << "board " << options.mainDirectory << ": no conference can be checked\n";
    } else if (options.csv) {
      out << CsvRow("board", problem)
          << CsvRow("board", {"result", "no conference can be checked", {}, {}});
    } else {
      out << "{\"board\":" << JsonString(options.mainDirectory)
          << ",\"run_would_succeed\":false,\"status\":" << kDataProblem
          << ",\"problems\":[{\"text\":" << JsonString(problem.what)
          << ",\"fix\":" << JsonString(problem.fix)
          << (problem.otherFix.empty() ? std::string() : ",\"or\":" + JsonString(problem.otherFix))
          << "}],\"notes\":[]}\n";
    }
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
  // Those where a run would not succeed, and (with --strict) those where only notes stand.
  std::vector<int> failing;
  std::vector<int> noted;
  for (int conference : conferences) {
    ListOptions one = options;
    one.conference = static_cast<std::int16_t>(conference);
    one.everyConference = false;
    Checked checked;
    static_cast<void>(CheckOne(one, files, out, false, checked));
    if (checked.problems > 0) {
      failing.push_back(conference);
    } else if (options.strict && checked.notes > 0) {
      noted.push_back(conference);
    }
  }
  auto numbers = [](const std::vector<int>& list) {
    std::string shownList;
    for (std::size_t at = 0; at < list.size(); ++at) {
      shownList += (at == 0 ? "" : ", ") + std::to_string(list[at]);
    }
    return shownList;
  };
  std::string line = Counted(conferences.size(), "conference");
  if (conferences.empty()) {
    line += ", no pointer file (Mnnnn.PTR) to run on";
  } else if (failing.empty()) {
    line += ", every run would succeed";
  } else {
    line += ", a run would not succeed on " + std::to_string(failing.size()) + " (" +
            numbers(failing) + ")";
  }
  if (!noted.empty()) {
    line += "; --strict: notes on " + std::to_string(noted.size()) + " (" + numbers(noted) +
            "): status " + std::to_string(kDataProblem);
  }
  if (text) {
    out << "board " << shown << ": " << line << "\n";
  } else if (options.csv) {
    out << CsvRow("board", {"result", line, {}, {}});
  }
  return conferences.empty() || !failing.empty() || !noted.empty() ? kDataProblem : kListed;
}

}  // namespace lister
