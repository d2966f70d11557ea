// The names of a conference's files in its directory, found once a run, and the pauses of the
// run's one wait.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// A conference's files: the DOS names as built, and the names they have in the conference's
// directory, which is found once; every operation names its files within it.
struct ConferenceNames {
  std::string stem;         // "M0012"
  std::string pointerName;  // the DOS names as built, shown to the user in this form
  std::string workName;
  std::string backupName;
  host::Directory directory;
  std::string pointerIn;
  std::string workIn;
  std::string backupIn;      // the name the old records take: in the pointer file's case
  std::string backupStored;  // an old backup's name, in whatever case it is stored
  std::string asideIn;       // the previous backup's name until the run is sure to publish
  std::string lockIn;        // the conference's lock file, in the pointer file's case

  // Whether the aside name is a name of its own: names cut short by the switch line's length
  // can make it the pointer file's.
  bool AsideNameIsOwn() const {
    return asideIn != pointerIn && asideIn != workIn && asideIn != backupIn &&
           asideIn != backupStored;
  }
};

// The names of the conference `stem`'s files within its open directory, beside the pointer
// file's name there (`pointerIn`): new names take the pointer file's case. The lock file's name
// is empty where names cut short leave it none of its own.
void NameConferenceFiles(host::FileSystem& fs, std::string_view mainDirectory,
                         ConferenceNames& names);

}  // namespace msgbase
