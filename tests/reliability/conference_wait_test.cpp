// ## One run at a time on a conference, on every host: the wait for a conference held by
// ## another run (let go, held too long, Ctrl-C while waiting); zapmark-list, which holds no
// ## run off and waits for none; and the locks on the pointer file itself, which hold no run
// ## off. Time passes on a clock of the test's own, so a wait runs its whole course at once.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lister/list.h"
#include "reliability/conference_run_test.h"
#include "support/conference_holder.h"
#include "support/in_process.h"
#include "support/message_base.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string kWaiting = "Conference 12 is in use; waiting up to 30 seconds.\r\n";

struct Listing {
  int status;
  std::string out;
  std::string errors;
};

class ConferenceWaitTest : public ConferenceRunTest {
 protected:
  // A listing, or with `changed` the changes of the last run; through the seam that can be
  // made to act mid-listing with `seam`.
  Listing List(bool changed = false, bool seam = false) {
    lister::ListOptions options;
    options.mainDirectory = board_.directory.string();
    options.conference = 12;
    options.changed = changed;
    std::ostringstream out;
    std::ostringstream errors;
    int status = seam ? lister::ListConference(options, files_, clock_, out, errors)
                      : lister::ListConference(options, real_, clock_, out, errors);
    files_.onCall = nullptr;
    return {status, out.str(), errors.str()};
  }
};

// ## Held by another run and let go after two seconds: the run says it waits, then does its
// ## whole job as usual.
TEST_F(ConferenceWaitTest, WaitsWhileAnotherRunHoldsTheConferenceThenCompletes) {
  ConferenceHolder other(File("M0012.PTR"));
  clock_.onSleep = [&](std::int64_t now) {
    if (now >= 1'002'000) {
      other.LetGo();
    }
  };
  InProcessRun run = Zap();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, kBanner + kWaiting + Report(kSetSentence) + kClosing);
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(clock_.sleeps, 40);
  EXPECT_EQ(Read("M0012.PTR"), WithP(old_));
  EXPECT_EQ(Read("M0012.BKT"), old_);
}

// ## Held for longer than a run waits: status 9 after 30 seconds, and nothing changed.
TEST_F(ConferenceWaitTest, AConferenceHeldPastTheLimitEndsWith9) {
  ConferenceHolder other(File("M0012.PTR"));
  InProcessRun run = Zap();
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.console, kBanner + kWaiting + kBell + "Error: Conference in use - 12\r\n\r\n");
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(clock_.now - 1'000'000, 30'000);
  ExpectNothingChanged();
}

// ## A board that has the pointer file open for writing holds a run off, on every host (a lease
// ## that cannot be had; an open that shares no writing): the run waits as for another run,
// ## and when the board closes the file within the wait, the run does its whole job.
TEST_F(ConferenceWaitTest, ABoardWithThePointerFileOpenForWritingHoldsTheRunOff) {
  auto writer = std::make_unique<std::fstream>(File("M0012.PTR"),
                                               std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(writer->is_open());
  InProcessRun held = Zap();
  EXPECT_EQ(held.status, 9);
  EXPECT_EQ(held.console, kBanner + kWaiting + kBell + "Error: Conference in use - 12\r\n\r\n");
  EXPECT_EQ(clock_.now - 1'000'000, 30'000) << "one wait of 30 seconds";
  ExpectNothingChanged();

  int sleeps = clock_.sleeps;
  clock_.onSleep = [&](std::int64_t) {
    if (clock_.sleeps == sleeps + 10) {
      writer.reset();  // the board closes the file half a second into the wait
    }
  };
  InProcessRun run = Zap();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, kBanner + kWaiting + Report(kSetSentence) + kClosing);
  EXPECT_EQ(Read("M0012.PTR"), WithP(old_));
  EXPECT_EQ(Read("M0012.BKT"), old_);
}

// ## Ctrl-C while the run waits: "^C", status 255, nothing changed.
TEST_F(ConferenceWaitTest, ABreakWhileWaitingEndsWith255) {
  ConferenceHolder other(File("M0012.PTR"));
  clock_.onSleep = [&](std::int64_t now) {
    if (now >= 1'000'500) {
      terminal_.breakAfterWrites = 0;
    }
  };
  InProcessRun run = Zap();
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.console, kBanner + kWaiting + "^C\r\n");
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_FALSE(terminal_.breakTakenOver);
  ExpectNothingChanged();
}

// ## zapmark-list takes no lock: it reads at once while a run holds the conference (a run
// ## never writes a file in place, so what it opens stays as it was).
TEST_F(ConferenceWaitTest, AListingReadsAtOnceWhileARunHoldsTheConference) {
  Listing alone = List();
  ASSERT_EQ(alone.status, 0) << alone.errors;
  ASSERT_NE(alone.out, "");
  ConferenceHolder run(File("M0012.PTR"));
  Listing during = List();
  EXPECT_EQ(during.status, 0) << during.errors;
  EXPECT_EQ(during.out, alone.out);
  EXPECT_EQ(during.errors, "");
  EXPECT_EQ(clock_.sleeps, 0);
}

// ## --changed while a run holds the conference: at once, the same pair as without the run.
TEST_F(ConferenceWaitTest, ChangesAreListedAtOnceWhileARunHoldsTheConference) {
  WriteFile(File("M0012.PTR"), WithP(old_));
  WriteFile(File("M0012.BKT"), old_);
  Listing alone = List(true);
  ASSERT_EQ(alone.status, 0) << alone.errors;
  ConferenceHolder run(File("M0012.PTR"));
  Listing during = List(true);
  EXPECT_EQ(during.status, 0) << during.errors;
  EXPECT_EQ(during.out, alone.out);
  EXPECT_EQ(clock_.sleeps, 0);
}

// ## A file that grows while the listing reads it: the records after the size it found are
// ## not read (a board appending a message as the listing starts).
TEST_F(ConferenceWaitTest, AListingReadsNoFurtherThanTheSizeItFound) {
  Listing alone = List();
  ASSERT_EQ(alone.status, 0) << alone.errors;
  bool grown = false;
  files_.onCall = [&](FileOperation operation) {
    if (operation == FileOperation::kReadAt && !grown) {
      grown = true;
      std::ofstream(File("M0012.PTR"), std::ios::binary | std::ios::app) << MakeRecords({40, 41});
    }
  };
  Listing growing = List(false, true);
  ASSERT_TRUE(grown);
  EXPECT_EQ(growing.status, alone.status);
  EXPECT_EQ(growing.out, alone.out);
  EXPECT_EQ(growing.errors, alone.errors);
}

// ## A run publishes between the listing's open of the pointer file and of the backup: the old
// ## pointer file is the backup now, and a listing of that pair would show no change. The
// ## listing sees the names moved and opens both again: the new pair, the run's changes.
TEST_F(ConferenceWaitTest, ARunPublishingBetweenTheOpensIsSeenAndBothAreOpenedAgain) {
  WriteFile(File("M0012.NEW"), WithP(old_));
  bool published = false;
  files_.onCall = [&](FileOperation operation) {
    if (operation == FileOperation::kHold && !published) {
      published = true;
      fs::rename(File("M0012.PTR"), File("M0012.BKT"));
      fs::rename(File("M0012.NEW"), File("M0012.PTR"));
    }
  };
  Listing raced = List(true, true);
  ASSERT_TRUE(published);
  Listing after = List(true);
  ASSERT_EQ(after.status, 0) << after.errors;
  ASSERT_NE(after.out, "");
  EXPECT_EQ(raced.status, 0) << raced.errors;
  EXPECT_EQ(raced.out, after.out);
  EXPECT_EQ(raced.errors, "");
}

#ifndef _WIN32
// ## A lock on the pointer file itself, which anyone who may read it can take, keeps no run
// ## off: the runs' lock is on the lock file. Each kind of lock, held for the whole run.
TEST_F(ConferenceWaitTest, ALockOnThePointerFileKeepsNoRunOff) {
  struct Row {
    const char* what;
    std::function<void(int)> take;
  };
  std::vector<Row> rows = {
      {"a shared flock", [](int fd) { EXPECT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0); }},
      {"an exclusive flock", [](int fd) { EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0); }},
      {"an fcntl read lock on the whole file",
       [](int fd) {
         struct flock range {};
         range.l_type = F_RDLCK;
         range.l_whence = SEEK_SET;
         EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &range), 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteFile(File("M0012.PTR"), old_);
    int fd = ::open(File("M0012.PTR").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    row.take(fd);
    int sleeps = clock_.sleeps;
    InProcessRun run = Zap();
    ::close(fd);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.console, kBanner + Report(kSetSentence) + kClosing);
    EXPECT_EQ(clock_.sleeps, sleeps);
    EXPECT_EQ(Read("M0012.PTR"), WithP(old_));
  }
}
#endif

}  // namespace
