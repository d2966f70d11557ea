// One watch on other programs' writers of a file the run has open: the question the update
// asks of the pointer file and the work file, "did another program write this file, or open
// it for writing, since I began to look?". Behind it stand whatever the host has to answer:
// a hold of the watch's own on the file, the file's version (its size, times and identity),
// leases that tell of every open for writing as it happens, and a look at who has the file
// open for writing now. The conference lock, which keeps other runs out, is a thing of its
// own (conference_lock.h); a watch keeps nobody out.
#pragma once

#include "host/files.h"

namespace msgbase {

class WriterWatch {
 public:
  explicit WriterWatch(host::FileSystem& fs) : fs_(fs) {}

  // Begins to watch the open file, through a hold of the watch's own, which stays when the
  // file's own handle is closed (and goes with the file to the name it is renamed to).
  host::DosError Begin(const host::File& file) { return fs_.BeginWatch(file, hold_); }
  // Stops watching: the hold goes, and its lease with it.
  void Stop() { fs_.Unlock(hold_); }

  // From here on, a change shows: the file's version is noted, and the writers that came
  // before are forgotten.
  host::DosError Since() {
    bool writerOpen = false;
    return fs_.WatchAnew(hold_, host::Renewal::kVersion, writerOpen);
  }
  // Where the host can, every other program's open of the file for writing is noticed from
  // here on, as it happens (a lease); `writerOpen` says that one has it open for writing now,
  // and then nothing is noticed. The version noted before stays. Asked again after a writer
  // came, it begins anew.
  host::DosError NoticeWriters(bool& writerOpen) {
    return fs_.WatchAnew(hold_, host::Renewal::kWriters, writerOpen);
  }
  // Notices writers no more for a while that may be long (a flush), so that no other
  // program's open waits on it: a write meanwhile shows in the file's version instead, and a
  // writer that came before is remembered until the next Since.
  void Quiet() { fs_.StopNoticing(hold_, host::Unnoticed::kQuietSpell); }
  // Notices writers no more; the watch itself stays.
  void StopNoticing() { fs_.StopNoticing(hold_, host::Unnoticed::kForGood); }

  // Whether nothing wrote, truncated or replaced the file since Since, and no writer came: the
  // host's failure to answer is the caller's to judge.
  host::DosError Unchanged(bool& unchanged) {
    bool written = true;
    host::DosError error = fs_.WrittenSince(hold_, host::WatchLook::kFile, written);
    unchanged = error == host::kDone && !written;
    return error;
  }
  // Whether the file was touched since Since in the way `look` says (a writer that came counts
  // for each): for kWriters, whether another program opened it for writing since the watch
  // began to notice writers, or holds it open for writing now, an open still under way
  // included, so that what it writes goes into this file, whatever name it bears by then;
  // false where the host gives no means to tell. True where the host fails to answer, so
  // that a run that has published never stops for a question, and never counts on an answer
  // it did not get.
  bool WrittenSince(host::WatchLook look) const {
    bool written = true;
    return fs_.WrittenSince(hold_, look, written) != host::kDone || written;
  }

  // The hold itself, for the looks at names (which file a name leads to) and for the watcher
  // of a root run.
  host::Lock& hold() { return hold_; }
  const host::Lock& hold() const { return hold_; }

 private:
  host::FileSystem& fs_;
  host::Lock hold_;
};

}  // namespace msgbase
