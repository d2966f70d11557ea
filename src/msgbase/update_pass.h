// The update pass: the pointer file copied record by record into the work file, with the
// selected flag changed on the selected records. The pointer file is never written.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "cmdline/run_options.h"
#include "host/files.h"
#include "msgbase/pointer_record.h"
#include "runtime/run.h"

namespace msgbase {

// Records per block of the pass: whole records and whole 4 KiB pages, just under 1 MiB, so
// that the pass streams in large transfers with memory that does not grow with the file, and
// every block starts where a file system that shares extents can share it. (Measured on
// 158 MB: 123 ms with blocks of about this size, 217 ms with 64 KiB blocks, 4.1 s one record
// at a time.)
inline constexpr std::size_t kBlockRecords = 6144;
inline constexpr std::size_t kBlockBytes = kBlockRecords * kRecordSize;
static_assert(kBlockBytes % 4096 == 0);
// The first block of a pass is a third of the others, whole pages as well: a run on one
// message near the start of the file reads no more than that (on a 1 GiB clone on xfs, reading
// a whole block took 1.8 ms of a 7 ms run).
inline constexpr std::size_t kFirstBlockRecords = kBlockRecords / 3;
static_assert(kFirstBlockRecords * kRecordSize % 4096 == 0);

// The memory of one block, on a page boundary: reading 1 GiB from the page cache into a
// buffer 16 bytes past one, where the allocator puts a large buffer, took 415 ms, and 94 ms
// into one on the boundary.
class BlockBuffer {
 public:
  BlockBuffer();
  std::span<std::byte> bytes() const { return {bytes_.get(), kBlockBytes}; }

 private:
  struct Release {
    void operator()(std::byte* bytes) const;
  };
  std::unique_ptr<std::byte[], Release> bytes_;
};

// How many times a run passes over a pointer file that another program keeps changing before
// it gives up, and the pause before each pass again, which grows by itself each time.
inline constexpr int kMostPasses = 4;
inline constexpr std::int64_t kPauseBeforePassingAgainMilliseconds = 100;

// A conference's open files, from OpenConferenceFiles until RotateFiles closes them, and the
// run's locks on them, which last until the run ends.
struct ConferenceFiles {
  std::string stem;         // "M0012"
  std::string pointerName;  // the DOS names as built, shown to the user in this form
  std::string workName;
  std::string backupName;
  // The conference's directory, found once; every operation names its files within it, by
  // the names they have there.
  host::Directory directory;
  std::string pointerIn;
  std::string workIn;
  std::string backupIn;      // the name the old records take: in the pointer file's case
  std::string backupStored;  // an old backup's name, in whatever case it is stored
  host::File pointer;        // the file a run may replace; only read
  host::File work;           // created empty; written in order (with the blocks that hold no change
                    // shared where the file system can), or a clone written where it differs
  bool workCloned = false;  // the work file started as a clone of the pointer file
  host::Lock pointerLock;   // exclusive; watches the pointer file for other programs' changes
  host::Lock workLock;      // exclusive, so that the lock stays with the pointer file's name
  // One wait for the whole run: whatever it waits for (another run, a program that has the
  // pointer file open for writing, a pass again), it gives up kLockWaitMilliseconds after its
  // first try.
  std::int64_t firstTry = 0;
  bool waitShown = false;            // the waiting line is shown once a run
  int passes = 0;                    // passes begun over the pointer file
  bool backupDeletionTried = false;  // the old backup's deletion warns once a run
};

// Finds the conference's directory, locks the conference, waiting while another run holds it
// (status 9 when it holds it for too long), opens the existing pointer file or refuses with
// status 2, then creates the work file beside it. Stops the run if the work file cannot be created.
ConferenceFiles OpenConferenceFiles(const cmdline::RunOptions& options, runtime::Run& run);

// Copies every record of the pointer file to the work file, in file order, and flushes the
// work file to stable storage. With message 0 the flag changes on every record; otherwise only
// on the first record that carries the message number, and a number that no record carries
// ends the run with status 8 before anything is rotated. When another program changes the
// pointer file meanwhile, or the rotation found it changed (called again after RotateFiles
// asked for it), the pass starts again on the file as it now stands, up to kMostPasses times
// and within the run's one wait, and then ends the run with status 9; the pointer file stays
// as it was, and the backup as it was or deleted.
void UpdatePass(const cmdline::RunOptions& options, ConferenceFiles& files, runtime::Run& run);

// Whether the pointer file that the pass read still stands under its name, as it stood when
// the pass began, and no other program's writer waits to write into it.
bool PointerFileUnchanged(ConferenceFiles& files, runtime::Run& run);

}  // namespace msgbase
