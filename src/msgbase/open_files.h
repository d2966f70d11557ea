// What a killed or unfinished run left, as the next run or the run's owner finds it and puts it
// right, and the refusal of a conference in use. The update itself is UpdateTransaction's
// (update_transaction.h).
#pragma once

#include <optional>

#include <cstdint>

#include "cmdline/run_options.h"
#include "msgbase/conference_files.h"
#include "msgbase/update_transaction.h"
#include "runtime/run.h"

namespace msgbase {

// What a run killed before it was sure of its result may have left, as the next run finds it
// from the files alone (with the conference locked), and what that run does with each name
// before it makes its work file. A dry run finds the same by looking.
struct LeftByKilledRun {
  // A run killed after its exchange, before it was sure, left the old records under the work
  // name and the backup name; written since (a board's open that waited on that run's lease,
  // let go by the kill) while the new records were not, they take the pointer name back and
  // the new records go, so that the write stays in the pointer file.
  bool publishUndone = false;
  // A run killed while it gave the pointer name back by renames, after a board wrote into the
  // old records, noted so in the lock file (give_back_note.h): the old records, under the
  // backup name, take the pointer name from the new ones, and the note goes once that is done.
  bool giveBackUnfinished = false;
  bool giveBackNoted = false;    // such a note stands, finished or not: it goes
  bool backupIsPointer = false;  // the backup name is a second name of the pointer file: it goes
  bool asideIsPointer = false;   // the aside name is one: it goes
  bool workIsPointer = false;    // the work name, a name of its own, is one: it goes
  enum class Aside {
    kNone,             // no previous backup stands set aside
    kTakesBackupName,  // the backup name is free: the previous backup takes it back
    kReplacesBackup,   // an empty file holds the backup name: the previous backup replaces it
    kGoes,             // a newer backup holds the name: the previous one goes
    kInTheWay,         // the aside name stays: a read-only previous backup beside a newer
                       // one, or anything but a regular file; the rotation stops before it
  } aside = Aside::kNone;
};
LeftByKilledRun FindLeftByKilledRun(const ConferenceNames& names, host::FileSystem& fs);

// How long the tidying after an unfinished run waits for the conference.
inline constexpr std::int64_t kTidyWaitMilliseconds = 2'000;

// What the tidying after an unfinished run found; also its process's exit status.
enum class Tidied {
  kUnchanged = 0,  // the pointer file is as it was, and what the run left went
  kPublished = 1,  // the new records hold the pointer name: the run's change is in place
  kUnknown = 2,    // the conference's directory could not be looked at: nothing was touched
};

// After a run that was ended before it was done, as the run's owner: whether the pointer name
// leads to `newRecords` (the file the run was about to publish, where it got so far) decides.
// With the conference locked (if it can be had within kTidyWaitMilliseconds), where it does
// not, the previous backup that the run set aside takes its name back and the run's work file
// goes, so that the run changed nothing; where it does, the run's change stays, a set-aside
// previous backup that the new backup replaced goes, and so does the old records' work name
// where nobody wrote into them since. Where the conference cannot be had, the answer is the
// files' all the same; where a board holds the lock file, which keeps every run off, the
// set-aside backup and the second names go right as well (but the old records never take the
// pointer name back without the lock), and otherwise the next run puts the names right.
// Writes nothing.
Tidied TidyAfterUnfinishedRun(const cmdline::RunOptions& options, runtime::Run& run,
                              std::optional<host::FileIdentity> newRecords);

// Another run held the conference, or another program had its pointer file open for
// writing, for the whole wait: status 9, nothing changed.
[[noreturn]] void RefuseConferenceInUse(const cmdline::RunOptions& options, runtime::Run& run);

}  // namespace msgbase
