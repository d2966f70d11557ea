// The update of a conference as one transaction: from the lock to the report, one object owns
// the run's files, its locks and holds, and its one wait. It begins (the conference locked, the
// pointer file open, what a killed run left put right, the work file made), passes (the records
// copied with the flag changed, again while another program changes the pointer file), and
// commits (the new records published under the pointer name, the old ones kept as the backup);
// every other way out rolls it back: the previous backup, once set aside, takes its name back.
// The transaction registers that rollback as the run's undo itself, when it begins, so that it
// holds whether the run ends by an exit or by an exception; its commit clears it.
//
// Calling sequence:
//
//   UpdateTransaction update(options, run);
//   update.Begin();
//   do {
//     update.Pass();
//   } while (update.Commit() == Rotation::kPassAgain);
//
// The publish protocol, once for every path.
//
// Begin (open_files.cpp). The conference's lock (Mnnnn.LCK, a thing of its own: runs against
// runs, conference_lock.h) is taken before the pointer file is read and kept until the process
// ends; the pointer file is held for the watch on other writers (watch.h). A run killed before
// it was sure of its result left names that the next run reads alone, with the conference
// locked (FindLeftByKilledRun), and puts right before it makes its work file: a second name of
// the old records as the backup or the work name goes, a set-aside backup takes its name back
// (or goes beside a newer backup), and old records left under the work and backup names that a
// board wrote into after the exchange take the pointer name back, as do old records under the
// backup name that a noted give-back by renames left. A publish that a board's new
// pointer file cut short left a note in the lock file (gap_note.h): no run goes on over it.
//
// Pass (update_pass.cpp). The work file is new and empty (or a clone of the pointer file, for
// one message); the pass writes it in order and flushes it to stable storage, watching the
// pointer file: a change by another program makes it pass again, over what differs only. The
// pointer file is never written.
//
// Commit (rotation.cpp), where the host renames files by name (POSIX):
//   1. closes both files (the holds stay: the work file's goes with it to the pointer name);
//   2. sets the previous backup aside, under a name of the run's own (M0012.OBK): from here
//      on, every end of the run but a success gives it its name back (the rollback), and a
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
// Each call of these steps that changes a name or flushes is named, in order, for each path in
// publish_steps.h, which the killed-run table test holds the run to.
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
// A kill before the exchange leaves the old records under the pointer name, and the backup
// name as a second name of them: the next run removes that name and gives the previous backup
// its name back. A kill after it, before the run was sure, leaves the old records under the
// work name and the backup name: the new records keep the pointer name, unless a board wrote
// into the old records since (its open waited on the killed run's lease), and then those take
// it back. A power loss leaves the names as one of these steps left them: the new records
// reached stable storage before any name led to them, so every name leads to complete
// records, and the next run does what it does after a kill at that step.
//
// The exchange replaces the pointer name at once, so readers see the old file or the new
// one, never neither; and it hands back whatever the pointer name held, so that a file another
// program renamed over the pointer file a moment before is never lost: then the exchange is
// undone. A taken backup name fails the link with 5 and changes nothing.
//
// The other paths, each taken where the calls before it are refused (the file-system table in
// docs/how-it-works.md says which volume takes which):
//
//   link, rename (links, no exchange: NTFS through ntfs-3g): after the link, one rename of the
//     work file over the pointer name, which holds the old records up to it and the new ones
//     after it; the old records keep the backup name. A kill before the rename leaves what one
//     before the exchange does; one after it, the new records under the pointer name and the
//     old ones under the backup name, and the next run lets the set-aside previous backup go.
//   exchange, rename (an exchange, no links): the exchange alone, then the old records go from
//     the work name to the backup name by a rename that never replaces. A kill in between
//     leaves the old records under the work name only: they go with the next run's work file.
//   two renames (neither: FAT and exFAT through FUSE): the directory flushed, so that the work
//     file's name is on the disk; then the old records to the backup name and the new ones to
//     the pointer name, two renames, the first undone if the second fails. Between them no
//     file bears the pointer name: a kill or a power loss there leaves the old records whole
//     under the backup name and the new ones under the work name, and the next run refuses the
//     conference with status 2 until the sysop gives one of them the pointer name.
//
// Where a rename can only claim a name by creating an empty file there first, a run killed in
// between leaves that empty file under the backup name: the previous backup replaces it.
//
// Giving the name back, when a writer found the old file: after an exchange, the old and the
// new records trade names once more (exchange(bkt, ptr)), and the new records go back to the
// work name (rename(bkt, tgl)), so that no file a writer may hold is left without a name;
// after a rename, the old records are renamed over the new ones, noted first in the lock file
// (give_back_note.h) and the note taken away once the directory is flushed: a run killed in
// between leaves the note, and the next run's Begin finishes the give-back from it. With a writer
// on each file, the records a board wrote into the new file, told from the run's own by what it
// knows it put there (own_records.h), are carried into every pass after over the old file, so that
// both writes end in the pointer file; where the run cannot tell, and a writer may have written the
// new file, the old file keeps the pointer name, the new one the work name, and the run ends
// 9. A pass again never writes into a file a board wrote: the new file goes once its board
// records are carried, and the pass starts over with a work file of its own.
//
// Where the host renames open files by their handles (Windows), both files stay open through
// the publish instead, sharing no writing, so no other program can have opened either for
// writing, and steps 1 and 3 to 6 have nothing to do. Where the system can replace an open
// file it publishes as with links (the old records take the backup name as a second name, the
// new ones replace the pointer file at once); otherwise by two renames, and a file another
// program makes under the pointer name between them keeps it, with every file of the run's
// kept as well and noted in the lock file for the sysop to join. The new records' flush after
// the publish carries the names to the disk; one that fails gives both names back.
//
// Failure policy. Up to the publish, a failure stops the run and the rollback puts the
// previous backup back: nothing changed. After it, only a failed directory flush stops the
// run, and only once the old records bear the pointer name again; a leftover name after a
// success is the next run's to clean.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cmdline/run_options.h"
#include "host/files.h"
#include "msgbase/conference_files.h"
#include "msgbase/own_records.h"
#include "msgbase/watch.h"
#include "runtime/run.h"

namespace msgbase {

enum class Tidied;

enum class Rotation {
  kDone,       // the new records are the pointer file, the old ones the backup
  kPassAgain,  // another program changed or held the pointer file: the pass must be made again
};

class UpdateTransaction {
 public:
  UpdateTransaction(const cmdline::RunOptions& options, runtime::Run& run);
  // Rolls back what was not committed, and lets go of the files still open and their watches;
  // the conference's lock lasts until the process ends.
  ~UpdateTransaction();
  UpdateTransaction(const UpdateTransaction&) = delete;
  UpdateTransaction& operator=(const UpdateTransaction&) = delete;

  friend Tidied TidyAfterUnfinishedRun(const cmdline::RunOptions& options, runtime::Run& run,
                                       std::optional<host::FileIdentity> newRecords);

  // Finds the conference's directory, locks the conference, waiting while another run holds it
  // (status 9 when it holds it for too long), opens the existing pointer file or refuses with
  // status 2, then creates the work file beside it. Stops the run if the work file cannot be
  // created. A previous backup that a killed run left set aside takes its name back.
  void Begin();

  // A dry run's begin, which changes nothing: the same steps as Begin, with their refusals and
  // their wait on the run's clock, up to the work file, which is only looked at; where creating
  // it would fail, the run stops as a run would. A backup set aside by a killed run is left
  // where it is. The conference is let go again and the pointer file closed; the directory
  // stays open, with the names found in it, until the caller closes it.
  void BeginDry();

  // Copies every record of the pointer file to the work file, in file order, and flushes the
  // work file to stable storage. With message 0 the flag changes on every record; otherwise
  // only on the first record that carries the message number, and a number that no record
  // carries ends the run with status 8 before anything is rotated. When another program
  // changes the pointer file meanwhile, or the commit found it changed (called again after
  // Commit asked for it), the pass starts again on the file as it now stands, within the run's
  // one wait, and then ends the run with status 9; the pointer file stays as it was, and the
  // backup as it was or deleted.
  void Pass();

  // Closes both files, deletes the old backup (a failure only warns, once a run, and makes the
  // exit status 6), looks once more for other programs' changes, and puts the new records in
  // the pointer file's place with the old ones as the backup. Where the file system has links
  // or an exchange, at no moment does the conference lack a pointer file of complete records.
  // When another program replaced the pointer file, or has opened it to write into it, just
  // before the new records took its name, the name stays with (or goes back to) that
  // program's file, and the caller passes again.
  [[nodiscard]] Rotation Commit();

  // The conference's names, and its directory, once Begin or BeginDry found them.
  ConferenceNames& names() { return names_; }

 private:
  class RecordStream;
  // A record another program wrote into the new records while they bore the pointer name: it
  // goes into the work file of every pass after, where the pointer file still holds what it
  // held there when the record was found (`under`; nothing for a record past its end).
  struct CarriedRecord {
    std::uint64_t index = 0;
    std::array<std::byte, kRecordSize> board{};
    std::optional<std::array<std::byte, kRecordSize>> under;
  };
  enum class PassEnd;
  enum class Published;
  enum class WorkFileEnd {
    kRemove,
    kKeep,  // another program is writing into it: what it writes stays there for the sysop
  };

  // Begin's steps, and starting over from the lock (open_files.cpp).
  bool FindConference();
  void LockConference();
  void OpenPointerFile();
  enum class Unlocked { kNo, kNoRunUnderWay };
  bool TakeBackLeftBackup(Unlocked unlocked = Unlocked::kNo);
  void CreateWorkFile();
  host::DosError WorkFileCreationError();
  bool AsideNameBlocked();
  void StartOver();
  void WhileWaiting();
  bool WaitIsOver();
  void RemoveWorkFile();
  [[noreturn]] void RefuseUnopenedPointerFile();
  [[noreturn]] void RefuseChangedPointerFile(WorkFileEnd workFile = WorkFileEnd::kRemove);
  // The rollback: the previous backup, set aside by the commit, takes its name back; the next
  // commit sets it aside again.
  void Rollback();
  // The rollback is no longer the run's undo: the change is for good, or the run keeps every
  // file.
  void ClearRollback();

  // Pass's steps (update_pass.cpp).
  void GuardWorkFileWrite(host::DosError error, runtime::GuardedOperation operation);
  bool CloneWorkFile();
  void UpdateEveryRecord(RecordStream& stream, std::size_t flag);
  bool SkipToMessage(RecordStream& stream, std::size_t flag);
  static void CopyRemaining(RecordStream& stream);
  PassEnd PassOnce(std::uint64_t& wholeBytes);
  PassEnd PassOverWhatDiffers(std::uint64_t& wholeBytes);
  void WriteWhatDiffers(std::uint64_t at, std::span<const std::byte> wanted,
                        std::span<const std::byte> held);
  std::size_t SkipCommonHole(std::uint64_t& at);
  void MakeWorkFileAgain();
  void WatchWritersAgain();
  void PrepareToPassAgain();
  [[noreturn]] void RefuseMissingMessage();
  bool CarryBoardsRecords();
  bool TellBoardsRecords();
  void KeepOwnCopy();
  void DropOwnCopy();
  void PutCarriedRecords(std::uint64_t wholeBytes);
  void KeepCarriedRecords();

  // The looks at the files (watch.cpp). Whether the pointer file's name still leads to the
  // file the pass read; whether that file still stands under its name, as it stood when the
  // pass began, and no other program has opened it for writing since; whether the conference's
  // lock file still stands under its name (a run that found it open to others may have put a
  // new one in its place, and hold that), true where the conference went unlocked.
  bool PointerFileStandsUnderItsName();
  bool PointerFileUnchanged();
  bool ConferenceLockStands();

  // Commit's steps (rotation.cpp).
  void SetPreviousBackupAside();
  Published PutNewRecordsInPlace();
  host::DosError TradeNamesBack(Published published);
  host::DosError GiveNameBack(Published published);
  void NoteGiveBack();
  void TakeGiveBackNoteAway();
  bool GaveNameBackToWriter(Published published, host::WatchLook look);
  bool NoteBothFiles();
  void ClaimBothFiles();
  [[noreturn]] void KeepEveryFile();
  void GiveOldRecordsTheName();
  void PublishByTwoRenames();
  Rotation RotateOpenFiles();

  const cmdline::RunOptions& options_;
  runtime::Run& run_;
  ConferenceNames names_;
  host::File pointer_;  // the file a run may replace; only read
  host::File work_;     // created empty; written in order (with the blocks that hold no change
                        // shared where the file system can), or a clone written where it differs
  bool workCloned_ = false;    // the work file started as a clone of the pointer file
  bool workFresh_ = true;      // the work file is as created: no pass has written it yet
  host::Lock conferenceLock_;  // exclusive, on the lock file: no other run overlaps this one
  WriterWatch pointerWatch_;   // the pointer file watched for other programs' changes
  WriterWatch workWatch_;      // the same for the work file, which becomes the pointer file
  // One wait for the whole run: whatever it waits for (another run, a program that has the
  // pointer file open for writing, a pass again), it gives up kLockWaitMilliseconds after its
  // first try.
  std::int64_t firstTry_ = 0;
  bool waitShown_ = false;        // the waiting line is shown once a run
  int passes_ = 0;                // passes begun over the pointer file
  int startsOver_ = 0;            // times the run let the conference go and locked it again
  bool backupDealtWith_ = false;  // the previous backup was set aside, or its warning given
  bool backupAside_ = false;      // the previous backup stands under asideIn
  bool lockLost_ = false;        // another run replaced the lock file: the work name may be its own
  bool undoRegistered_ = false;  // the rollback is the run's undo
  bool giveBackNoted_ = false;   // the lock file notes a give-back by renames under way
  OwnRecords own_;               // what the run put in its work file, by group of records
  // Where some of them are not known (a clone's records past those read, a hole passed over)
  // and the file system can share extents: the work file as the last pass left it, cloned into
  // a file of the run's own that bears no name.
  host::File ownCopy_;
  std::vector<CarriedRecord> carried_;
};

}  // namespace msgbase
