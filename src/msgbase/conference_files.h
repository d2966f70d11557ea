// The state a run carries for its conference: the names, the open files, the locks and the
// run's one wait, from OpenConferenceFiles until the run ends.
#pragma once

#include <cstdint>
#include <string>

#include "host/files.h"

namespace msgbase {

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

}  // namespace msgbase
