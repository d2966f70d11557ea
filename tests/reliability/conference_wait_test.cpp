// ## One run at a time on a conference, on every host: the wait for a conference held by
// ## another run (let go, held too long, Ctrl-C while waiting), and zapmark-list's shared
// ## hold, which a run waits for and which other listings share. Time passes on a clock of
// ## the test's own, so a wait runs its whole course at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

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
using host::LockMode;

const std::string kWaiting = "Conference 12 is in use; waiting up to 30 seconds.\r\n";

struct Listing {
  int status;
  std::string out;
  std::string errors;
};

class ConferenceWaitTest : public ConferenceRunTest {
 protected:
  Listing List() {
    lister::ListOptions options;
    options.mainDirectory = board_.directory.string();
    options.conference = 12;
    std::ostringstream out;
    std::ostringstream errors;
    int status = lister::ListConference(options, real_, clock_, out, errors);
    return {status, out.str(), errors.str()};
  }
};

// ## Held by another run and let go after two seconds: the run says it waits, then does its
// ## whole job as usual.
TEST_F(ConferenceWaitTest, WaitsWhileAnotherRunHoldsTheConferenceThenCompletes) {
  ConferenceHolder other(File("M0012.PTR"), LockMode::kExclusive);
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
  ConferenceHolder other(File("M0012.PTR"), LockMode::kExclusive);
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
  ConferenceHolder other(File("M0012.PTR"), LockMode::kExclusive);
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

// ## zapmark-list never reads during a run: it waits while a run holds the conference and
// ## then lists what the run left, or gives up after as long as a run would wait.
TEST_F(ConferenceWaitTest, AListingWaitsForARunAndGivesUpAfterThirtySeconds) {
  Listing alone = List();
  ASSERT_EQ(alone.status, 0) << alone.errors;
  ASSERT_NE(alone.out, "");
  {
    ConferenceHolder run(File("M0012.PTR"), LockMode::kExclusive);
    clock_.onSleep = [&](std::int64_t now) {
      if (now >= 1'001'000) {
        run.LetGo();
      }
    };
    Listing waited = List();
    EXPECT_EQ(waited.status, 0);
    EXPECT_EQ(waited.out, alone.out);
    EXPECT_EQ(waited.errors, "");
    EXPECT_EQ(clock_.sleeps, 20);
  }
  clock_.onSleep = nullptr;
  ConferenceHolder run(File("M0012.PTR"), LockMode::kExclusive);
  std::int64_t start = clock_.now;
  Listing refused = List();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.errors,
            "zapmark-list: conference 12 is in use by a zapmark run; waited 30 seconds\n");
  EXPECT_EQ(clock_.now - start, 30'000);
}

// ## A listing's hold is shared: another listing reads at once, and a run waits for it.
TEST_F(ConferenceWaitTest, ListingsShareTheConferenceAndARunWaitsForThem) {
  ConferenceHolder listing(File("M0012.PTR"), LockMode::kShared);
  Listing other = List();
  EXPECT_EQ(other.status, 0) << other.errors;
  EXPECT_EQ(clock_.sleeps, 0);

  clock_.onSleep = [&](std::int64_t now) {
    if (now >= 1'001'000) {
      listing.LetGo();
    }
  };
  InProcessRun run = Zap();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, kBanner + kWaiting + Report(kSetSentence) + kClosing);
  EXPECT_EQ(clock_.sleeps, 20);
  EXPECT_EQ(Read("M0012.PTR"), WithP(old_));
}

}  // namespace
