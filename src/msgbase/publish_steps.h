// The commit's steps by name, as the run makes them where the host renames files by name
// (POSIX): one for each call that changes a name or flushes to stable storage and succeeds, in
// order, for each path of the publish protocol (update_transaction.h). They are that protocol's
// table in a form a test can follow: the killed-run table records a clean run's calls, checks
// them against these steps, and kills a run before and after each one. A step the commit makes
// that is not named here fails that test until it is.
#pragma once

namespace msgbase {

// The call a step makes.
enum class StepCall {
  kFlush,            // a file, or the directory, flushed to stable storage
  kLink,             // a second name made for a file
  kExchange,         // two names traded at once
  kRename,           // a name moved, over whatever bore the other one
  kRenameNoReplace,  // a name moved, only to a free one
  // A name moved onto an empty file of the run's own, made there just before to claim the
  // name (which fails where it is taken): the rename that never replaces, where the file
  // system has no such rename and no links. The call itself is a rename.
  kRenameOntoClaimedName,
  kDelete,  // a name removed
};

// The conference's names a step acts on.
enum class StepName {
  kNone,
  kPointer,    // Mnnnn.PTR
  kWork,       // Mnnnn.TGL
  kBackup,     // Mnnnn.BKT
  kAside,      // Mnnnn.OBK
  kDirectory,  // the conference's directory
  kLock,       // Mnnnn.LCK, the runs' lock file: its note flushed
};

struct PublishStep {
  StepCall call;
  StepName name;
  StepName other;           // a link's, an exchange's or a rename's second name
  bool withPreviousBackup;  // made only where the conference had a backup before the run
  const char* done;         // what the step has done, once made
  // A kill just before this step leaves a writer's write in the old records under the backup
  // name alone, which the next run cannot tell from the files: it is lost with that backup.
  bool writeLostBeforeIt = false;
};

// On a file system with links and an exchange (the usual case): from the pass's flush to the
// set-aside backup's removal.
inline constexpr PublishStep kPublishByLinkAndExchange[] = {
    {StepCall::kFlush, StepName::kWork, StepName::kNone, false, "the new records flushed"},
    {StepCall::kRenameNoReplace, StepName::kBackup, StepName::kAside, true,
     "the previous backup set aside"},
    {StepCall::kLink, StepName::kPointer, StepName::kBackup, false,
     "the old records linked to the backup name"},
    {StepCall::kExchange, StepName::kWork, StepName::kPointer, false,
     "the new records exchanged into the pointer name"},
    {StepCall::kFlush, StepName::kDirectory, StepName::kNone, false, "the directory flushed"},
    {StepCall::kDelete, StepName::kWork, StepName::kNone, false,
     "the old records' work name deleted"},
    {StepCall::kDelete, StepName::kAside, StepName::kNone, true, "the set-aside backup deleted"},
};

// Giving the name back after that exchange, where a writer found the old file: made just
// after the exchange; then the pass again over the old records, as they now stand, and the
// publish from its first step.
inline constexpr PublishStep kGiveBackAfterLinkAndExchange[] = {
    {StepCall::kExchange, StepName::kWork, StepName::kPointer, false,
     "the old records exchanged back into the pointer name"},
    {StepCall::kDelete, StepName::kBackup, StepName::kNone, false,
     "the old records' backup name deleted"},
    {StepCall::kFlush, StepName::kDirectory, StepName::kNone, false,
     "the directory flushed after the give-back"},
    {StepCall::kDelete, StepName::kWork, StepName::kNone, false,
     "the new records deleted, for the pass again"},
    {StepCall::kRenameNoReplace, StepName::kAside, StepName::kBackup, true,
     "the previous backup given its name back"},
};

// On a file system with links but no exchange (NTFS through ntfs-3g), which refuses the
// rename that never replaces as well: the previous backup is set aside by a link and a delete.
// Its give-back (the new records linked to the work name, the old ones renamed over the
// pointer name) is not listed: no test here can play its writer on ntfs-3g.
inline constexpr PublishStep kPublishByLinkAndRename[] = {
    {StepCall::kFlush, StepName::kWork, StepName::kNone, false, "the new records flushed"},
    {StepCall::kLink, StepName::kBackup, StepName::kAside, true,
     "the previous backup linked to the aside name"},
    {StepCall::kDelete, StepName::kBackup, StepName::kNone, true,
     "the previous backup's own name deleted"},
    {StepCall::kLink, StepName::kPointer, StepName::kBackup, false,
     "the old records linked to the backup name"},
    {StepCall::kRename, StepName::kWork, StepName::kPointer, false,
     "the new records renamed over the pointer name"},
    {StepCall::kFlush, StepName::kDirectory, StepName::kNone, false, "the directory flushed"},
    {StepCall::kDelete, StepName::kAside, StepName::kNone, true, "the set-aside backup deleted"},
};

// On a file system with neither (FAT and exFAT through FUSE), which has no rename that never
// replaces either: a name is claimed first by an empty file of the run's own, which the rename
// then replaces. Between the two renames of the publish no file bears the pointer name.
inline constexpr PublishStep kPublishByTwoRenames[] = {
    {StepCall::kFlush, StepName::kWork, StepName::kNone, false, "the new records flushed"},
    {StepCall::kRenameOntoClaimedName, StepName::kBackup, StepName::kAside, true,
     "the previous backup set aside"},
    {StepCall::kFlush, StepName::kDirectory, StepName::kNone, false,
     "the directory flushed, with the work file's name"},
    {StepCall::kRenameOntoClaimedName, StepName::kPointer, StepName::kBackup, false,
     "the old records renamed to the backup name"},
    {StepCall::kRename, StepName::kWork, StepName::kPointer, false,
     "the new records renamed to the pointer name"},
    {StepCall::kFlush, StepName::kDirectory, StepName::kNone, false, "the directory flushed"},
    {StepCall::kDelete, StepName::kAside, StepName::kNone, true, "the set-aside backup deleted"},
};

// Giving the name back after those renames: noted in the lock file first, so that a run
// killed before the names are on the disk leaves the next run to finish it; the old records
// renamed over the new ones, which bear no other name; the note taken away; then the pass
// again and the publish from its first step.
inline constexpr PublishStep kGiveBackAfterTwoRenames[] = {
    {StepCall::kFlush, StepName::kLock, StepName::kNone, false,
     "the give-back noted in the lock file"},
    {StepCall::kRename, StepName::kBackup, StepName::kPointer, false,
     "the old records renamed back over the pointer name"},
    {StepCall::kFlush, StepName::kDirectory, StepName::kNone, false,
     "the directory flushed after the give-back"},
    {StepCall::kFlush, StepName::kLock, StepName::kNone, false, "the give-back's note taken away"},
    {StepCall::kRenameOntoClaimedName, StepName::kAside, StepName::kBackup, true,
     "the previous backup given its name back"},
};

}  // namespace msgbase
