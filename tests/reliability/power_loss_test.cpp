// ## A power loss at any moment of a clean run, on a file system that keeps only what its
// ## fsyncs promise: the conference keeps a pointer file of exactly the old or the new
// ## records, the backup is the previous backup, the old records or absent, and once the run
// ## has flushed its directory (and so before it reports success) the new records stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>

#include "reliability/conference_fixtures.h"
#include "support/power_loss.h"

namespace {

using namespace testing_support;

std::optional<std::string> Named(const PowerLossState& state, const std::string& name) {
  auto found = state.files.find(name);
  return found != state.files.end() ? std::optional(found->second) : std::nullopt;
}

// What the README promises of the state; empty when it holds, else what is broken.
std::string Broken(const PowerLossState& state, const Fixture& fixture, const std::string& old,
                   const std::string& updated) {
  auto pointer = Named(state, "M0012.PTR");
  auto backup = Named(state, "M0012.BKT");
  auto work = Named(state, "M0012.TGL");
  if (Named(state, "M0013.PTR") != kOther) {
    return "another conference changed";
  }
  if (!pointer) {
    // Only the two renames leave a moment without a pointer file, and then the old records
    // are whole as the backup and the new ones as the work file.
    if (fixture.scheme != Scheme::kTwoRenames) {
      return "no pointer file";
    }
    if (backup != old || work != updated) {
      return "no pointer file, and the old and new records are not whole as backup and work file";
    }
  } else if (*pointer != old && *pointer != updated) {
    return "the pointer file holds neither the old nor the new records";
  }
  if (backup && *backup != old && !(fixture.withBackup && *backup == kPrevious)) {
    return "the backup holds neither the previous backup nor the old records";
  }
  if ((state.afterDirectorySync || state.runCompleted) && (pointer != updated || backup != old)) {
    return "the run made its result durable, but the new records or the backup are not there";
  }
  return {};
}

TEST(PowerLossTest, EveryStateAPowerLossCouldLeaveHoldsOldOrNewRecords) {
  std::size_t totalStates = 0;
  std::size_t totalBroken = 0;
  std::cout << "power loss: states per fixture (effects of the clean run):\n";
  for (const Fixture& fixture : kFixtures) {
    SCOPED_TRACE(fixture.name);
    std::string old = OldRecords(fixture);
    std::string updated = NewRecords(old, fixture);
    Board12 board(fixture, old);
    PowerLossLog log(board.board.mwork);
    Outcome clean = RunFixture(fixture, board, 0, FaultClass::kIoError, &log);
    ASSERT_EQ(clean.run.status, fixture.withBackup ? 0 : 6);
    ASSERT_EQ(board.Read("M0012.PTR"), updated);

    std::vector<PowerLossState> states = PowerLossStates(log);
    std::size_t broken = 0;
    for (const PowerLossState& state : states) {
      std::string why = Broken(state, fixture, old, updated);
      if (!why.empty()) {
        ++broken;
        ADD_FAILURE() << state.description << ": " << why;
      }
    }
    // The model must see what makes the result durable, or it proves nothing.
    ASSERT_GT(states.size(), log.effects().size());
    std::cout << "  " << fixture.name << ": " << states.size() << " states ("
              << log.effects().size() << " effects), " << broken << " broken\n";
    totalStates += states.size();
    totalBroken += broken;
  }
  std::cout << "power loss: " << totalStates << " states over " << std::size(kFixtures)
            << " fixtures, " << totalBroken << " broken\n";
}

// ## The directory's flush after the publish fails: the run puts the old records back under
// ## the pointer name and stops. Its put-back is flushed before the stop is reported, so that
// ## from then on a power loss leaves the old records as the pointer file, never the new ones
// ## of a run that said it failed.
TEST(PowerLossTest, APutBackAfterAFailedFlushStaysOnceTheRunHasStopped) {
  std::size_t totalStates = 0;
  for (const Fixture& fixture : kFixtures) {
    SCOPED_TRACE(fixture.name);
    std::string old = OldRecords(fixture);
    std::string updated = NewRecords(old, fixture);
    std::vector<FileOperation> calls;
    {
      Board12 board(fixture, old);
      calls = RunFixture(fixture, board).calls;
    }
    // The run's last flush of the directory is the one after the publish.
    auto last = std::find(calls.rbegin(), calls.rend(), FileOperation::kSyncDirectory);
    ASSERT_NE(last, calls.rend());
    const int flush = static_cast<int>(calls.rend() - last);
    Board12 board(fixture, old);
    PowerLossLog log(board.board.mwork);
    Outcome stopped = RunFixture(fixture, board, flush, FaultClass::kIoError, &log);
    ASSERT_TRUE(stopped.faultHit);
    EXPECT_NE(stopped.run.standardOutput, "") << "the failed flush did not stop the run";
    EXPECT_EQ(board.Read("M0012.PTR"), old) << "the old records were not put back";

    std::vector<PowerLossState> states = PowerLossStates(log);
    for (const PowerLossState& state : states) {
      auto pointer = Named(state, "M0012.PTR");
      if (pointer && *pointer != old && *pointer != updated) {
        ADD_FAILURE() << state.description << ": the pointer file holds neither";
      }
      if (state.runCompleted && pointer != old) {
        ADD_FAILURE() << state.description
                      << ": the run stopped, but the old records are not the pointer file";
      }
    }
    totalStates += states.size();
  }
  std::cout << "power loss after a failed flush and the put-back: " << totalStates
            << " states over " << std::size(kFixtures) << " fixtures\n";
}

}  // namespace
