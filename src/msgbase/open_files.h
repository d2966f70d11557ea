// Opening a conference for a run, opening it again when the run starts over, and the
// refusals of a conference that cannot be had.
#pragma once

#include <optional>

#include <cstdint>

#include "cmdline/run_options.h"
#include "msgbase/conference_files.h"
#include "runtime/run.h"

namespace msgbase {

// Finds the conference's directory, locks the conference, waiting while another run holds it
// (status 9 when it holds it for too long), opens the existing pointer file or refuses with
// status 2, then creates the work file beside it. Stops the run if the work file cannot be
// created. A previous backup that a killed run left set aside takes its name back.
ConferenceFiles OpenConferenceFiles(const cmdline::RunOptions& options, runtime::Run& run);

// A dry run's open, which changes nothing: the same steps as OpenConferenceFiles, with their
// refusals and their wait on the run's clock, up to the work file, which is only looked at;
// where creating it would fail, the run stops as a run would. A backup set aside by a killed
// run is left where it is. The conference is let go again and the pointer file closed; the
// directory stays open, with the names found in it, until the caller closes it.
ConferenceFiles OpenConferenceFilesDry(const cmdline::RunOptions& options, runtime::Run& run);

// What a run killed before it was sure of its result may have left, as the next run finds it
// from the files alone (with the conference locked), and what that run does with each name
// before it makes its work file. A dry run finds the same by looking.
struct LeftByKilledRun {
  // A run killed after its exchange, before it was sure, left the old records under the work
  // name and the backup name; written since (a board's open that waited on that run's lease,
  // let go by the kill) while the new records were not, they take the pointer name back and
  // the new records go, so that the write stays in the pointer file.
  bool publishUndone = false;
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
LeftByKilledRun FindLeftByKilledRun(const ConferenceFiles& files, host::FileSystem& fs);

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
// goes, so that the run changed nothing; where it does, the run's change stays and only a
// set-aside previous backup that the new backup replaced goes. Where the conference cannot be
// had, the answer is the files' all the same, and the next run puts the names right. Writes
// nothing.
Tidied TidyAfterUnfinishedRun(const cmdline::RunOptions& options, runtime::Run& run,
                              std::optional<host::FileIdentity> newRecords);

// The waiting line, shown once a run however often it waits, and a break acted on.
void WhileWaiting(const cmdline::RunOptions& options, ConferenceFiles& files, runtime::Run& run);

// Whether the run's one wait is over: kLockWaitMilliseconds from its first try.
bool WaitIsOver(const ConferenceFiles& files, runtime::Run& run);

// The work file beside the pointer file, new or emptied, and locked: once it is the pointer
// file, the lock is already on it.
void CreateWorkFile(ConferenceFiles& files, runtime::Run& run);

// Whether the previous backup's aside name holds anything but a regular file (a directory, a
// FIFO): no run set that aside, and none may move it or take its name.
bool AsideNameBlocked(const ConferenceFiles& files, runtime::Run& run);

// The previous backup, set aside by the rotation, takes its name back; the next rotation sets
// it aside again.
void PutPreviousBackupBack(ConferenceFiles& files, runtime::Run& run);

// The work file goes, while the run still holds the conference; a work file that cannot be
// removed is harmless, since the next run replaces it.
void RemoveWorkFile(ConferenceFiles& files, runtime::Run& run);

// The work file goes, the previous backup takes its name back (another run may take the
// conference meanwhile), the conference is let go for a moment that grows each time, and the
// run locks it and opens its files again, within its one wait.
void StartOver(const cmdline::RunOptions& options, ConferenceFiles& files, runtime::Run& run);

// Another run held the conference, or another program had its pointer file open for
// writing, for the whole wait: status 9, nothing changed.
[[noreturn]] void RefuseConferenceInUse(const cmdline::RunOptions& options, runtime::Run& run);

enum class WorkFileEnd {
  kRemove,
  kKeep,  // another program is writing into it: what it writes stays there for the sysop
};

// Another program kept changing the pointer file for the whole wait: status 9, nothing
// changed.
[[noreturn]] void RefuseChangedPointerFile(ConferenceFiles& files, runtime::Run& run,
                                           WorkFileEnd workFile = WorkFileEnd::kRemove);

}  // namespace msgbase
