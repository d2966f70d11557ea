// The state a run carries for its conference: the names, the open files, the locks and the
// run's one wait, from OpenConferenceFiles until the run ends.
#pragma once

#include <cstdint>
#include <string>

#include "host/files.h"

namespace msgbase {

// The pause before the run starts over from the lock, which grows by itself each time: the
// other program may be another run's rotation. A pass again over the same file needs none.
inline constexpr std::int64_t kPauseBeforeStartingOverMilliseconds = 100;
// How often the run looks again while another program has the pointer file open for writing
// between two passes: a board's write takes well under this.
inline constexpr std::int64_t kWriterRetryMilliseconds = 2;
// A writer that keeps the pointer file open for longer than this holds the run off as another
// run would: the waiting line shows.
inline constexpr std::int64_t kWriterQuietMilliseconds = 1000;

// A conference's open files, from OpenConferenceFiles until RotateFiles closes them, and the
// run's lock and holds on them, which last until the run ends.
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
  std::string asideIn;       // the previous backup's name until the run is sure to publish
  std::string lockIn;        // the conference's lock file, in the pointer file's case
  host::File pointer;        // the file a run may replace; only read
  host::File work;           // created empty; written in order (with the blocks that hold no change
                    // shared where the file system can), or a clone written where it differs
  bool workCloned = false;    // the work file started as a clone of the pointer file
  bool workFresh = true;      // the work file is as created: no pass has written it yet
  host::Lock conferenceLock;  // exclusive, on the lock file: no other run overlaps this one
  host::Lock pointerLock;     // a hold that watches the pointer file for other programs' changes
  host::Lock workLock;        // the same for the work file, which becomes the pointer file
  // One wait for the whole run: whatever it waits for (another run, a program that has the
  // pointer file open for writing, a pass again), it gives up kLockWaitMilliseconds after its
  // first try.
  std::int64_t firstTry = 0;
  bool waitShown = false;        // the waiting line is shown once a run
  int passes = 0;                // passes begun over the pointer file
  int startsOver = 0;            // times the run let the conference go and locked it again
  bool backupDealtWith = false;  // the previous backup was set aside, or its warning given
  bool backupAside = false;      // the previous backup stands under asideIn
  bool lockLost = false;         // another run replaced the lock file: the work name may be its own

  // Whether the aside name is a name of its own: names cut short by the switch line's length
  // can make it the pointer file's.
  bool AsideNameIsOwn() const {
    return asideIn != pointerIn && asideIn != workIn && asideIn != backupIn &&
           asideIn != backupStored;
  }
};

}  // namespace msgbase
