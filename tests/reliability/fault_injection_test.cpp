// ## Every file operation of a clean run failed in turn, with every class of error it can
// ## meet: the run reports exactly what failed, never success over a wrong result, and the
// ## conference always keeps a pointer file holding the old or the new records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/posix/files.h"
#include "reliability/conference_fixtures.h"
#include "runtime/run.h"
#include "support/faulty_files.h"
#include "support/in_process.h"
#include "support/message_base.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// The location the stop report must name for a failed call.
std::string LocationOf(FileOperation operation, int ordinal, Scheme scheme) {
  switch (operation) {
    case FileOperation::kTryLock:
      return "0003:00F4";
    case FileOperation::kHold:
      // Hold 1 is part of the conference's lock, hold 2 watches the work file.
      return ordinal == 1 ? "0003:00F4" : "0003:013E";
    case FileOperation::kWatchWriters:
      // Watch 1 is part of the conference's lock; watch 2 takes it up again after the work
      // file's flush; watch 3 notices writers of the new file.
      if (ordinal == 1) {
        return "0003:00F4";
      }
      return ordinal == 2 ? "0003:0151" : "0004:0084";
    case FileOperation::kLeadsTo:
      // Leads-to 1 follows the name to the locked file; 2 and 3 are the looks before and after
      // the flush, 4 the last look before the publish and 5 the look at the lock file beside
      // it; with links, 6 checks the backup name; then the work name is checked to lead to the
      // run's own file, and after the exchange the work name to the old records and the
      // pointer name to the run's file.
      if (ordinal == 1) {
        return "0003:00F4";
      }
      if (ordinal <= 5) {
        return "0004:0019";
      }
      return ordinal == 6 && scheme == Scheme::kLinks ? "0004:00B5" : "0004:00EA";
    case FileOperation::kWatch:
      return "0003:0151";
    case FileOperation::kWrittenSince:
      return "0004:0019";
    case FileOperation::kCreateLike:
      return "0003:0129";
    case FileOperation::kSizeOf:
      return "0003:01B6";
    case FileOperation::kReadAt:
      return "0003:01D8";
    case FileOperation::kWriteAt:
      return "0003:0203";
    case FileOperation::kTruncate:
      return "0003:021E";
    case FileOperation::kSync:
      return "0004:0030";
    case FileOperation::kClose:
      return ordinal == 1 ? "0004:004B" : "0004:0066";
    case FileOperation::kLink:
      return "0004:00B5";
    case FileOperation::kRename:
      // Rename 1 publishes (the exchange); with only the exchange, rename 2 gives the old
      // records the backup name; with neither, rename 2 does and rename 3 publishes.
      return ordinal == 2 ? "0004:00B5" : "0004:00EA";
    case FileOperation::kSyncDirectory:
      return "0004:0112";
    default:
      return "?";
  }
}

using enum FileOperation;

// The calls of a clean run from the work file's flush on: the watch for writers taken up again
// and the look at the pointer file, the two closes, the previous backup set aside, the last
// look and the look at the lock file, the publish, the looks for writers before the directory's
// flush and after it (with the leases let go, by what the files hold), and the old names' removal.
std::vector<FileOperation> ClosingCalls(const std::vector<FileOperation>& calls) {
  auto sync = std::find(calls.rbegin(), calls.rend(), kSync);
  return {sync == calls.rend() ? calls.end() : sync.base() - 1, calls.end()};
}

std::vector<FileOperation> ExpectedClosingCalls(const Fixture& fixture) {
  std::vector<FileOperation> calls = {kSync,         kWatchWriters, kWrittenSince, kLeadsTo,
                                      kClose,        kClose,        kSetAside,     kWatchWriters,
                                      kWrittenSince, kLeadsTo,      kLeadsTo};
  switch (fixture.scheme) {
    case Scheme::kLinks:
      calls.insert(calls.end(), {kLink, kLeadsTo, kLeadsTo, kRename, kLeadsTo, kLeadsTo});
      break;
    case Scheme::kExchange:
      calls.insert(calls.end(), {kLink, kLeadsTo, kRename, kLeadsTo, kLeadsTo, kRename});
      break;
    case Scheme::kTwoRenames:
      calls.insert(calls.end(),
                   {kLink, kLeadsTo, kRename, kSyncDirectory, kLeadsTo, kRename, kRename});
      break;
  }
  calls.insert(calls.end(), {kWrittenSince, kWatch, kWatch, kSyncDirectory, kWrittenSince});
  if (fixture.scheme == Scheme::kLinks) {
    calls.push_back(kDelete);
  }
  if (fixture.withBackup) {
    calls.push_back(kDelete);
  }
  return calls;
}

std::string CallNames(const std::vector<FileOperation>& calls) {
  std::string names;
  for (FileOperation call : calls) {
    names += std::string(names.empty() ? "" : " ") + NameOf(call);
  }
  return names;
}

// What must hold of the directory after any run, whatever it reported: a run that did not
// complete changed nothing, the previous backup included.
// A stop's error numbers 2 to 6 are also exit statuses of the program's own; only the stop
// report on standard output tells a stop from a refusal or a completed run.
void CheckFiles(const Board12& board, const Fixture& fixture, const std::string& old,
                const std::string& updated, const InProcessRun& run) {
  bool stopped = !run.standardOutput.empty();
  bool completed = !stopped && (run.status == 0 || run.status == 6);
  bool refused = !stopped && run.status == 2;
  std::vector<std::string> names = ListDirectory(board.board.mwork);
  for (const std::string& name : names) {
    // A previous backup still set aside is left for the next run only by one that completed
    // (its removal failed).
    EXPECT_TRUE(name == "M0012.PTR" || name == "M0012.BKT" || name == "M0012.TGL" ||
                name == "M0013.PTR" || (name == "M0012.OBK" && completed))
        << "unexpected file " << name;
  }
  EXPECT_TRUE(board.Read("M0013.PTR") == kOther) << "another conference changed";

  auto pointer = board.Read("M0012.PTR");
  ASSERT_TRUE(pointer.has_value()) << "the conference lost its pointer file";
  EXPECT_TRUE(*pointer == old || *pointer == updated) << "the pointer file holds neither";

  auto backup = board.Read("M0012.BKT");
  if (!completed) {
    EXPECT_TRUE(*pointer == old) << "the run did not complete, but the pointer file changed";
    EXPECT_TRUE(backup == (fixture.withBackup ? std::optional(kPrevious) : std::nullopt))
        << "the run did not complete, but the previous backup changed";
  }

  auto work = board.Read("M0012.TGL");
  // A run whose removal of the work name failed after the publish leaves it as a second name
  // of the old records, for the next run to clean.
  bool secondNameOfOld = work && *work == old && *pointer == updated && backup == old;
  if (work && !secondNameOfOld) {
    EXPECT_EQ(work->size() % kRecord, 0U) << "a torn record in the work file";
    if (fixture.clones && work->size() == old.size()) {
      // A clone written where it differs: each record is the old one or the new one.
      for (std::size_t at = 0; at < work->size(); at += kRecord) {
        EXPECT_TRUE(work->compare(at, kRecord, old, at, kRecord) == 0 ||
                    work->compare(at, kRecord, updated, at, kRecord) == 0)
            << "record " << at / kRecord << " of the work file is neither old nor new";
      }
    } else {
      EXPECT_EQ(updated.compare(0, work->size(), *work), 0) << "the work file is no prefix";
    }
  }

  if (completed) {
    EXPECT_TRUE(*pointer == updated) << "success reported, but the pointer file is not new";
    EXPECT_TRUE(backup == old) << "success reported, but the backup is not the old records";
    EXPECT_FALSE(work.has_value() && !secondNameOfOld)
        << "success reported, but a work file remains";
  }
  if (refused) {
    EXPECT_TRUE(*pointer == old) << "refused, but the pointer file changed";
    EXPECT_TRUE(backup == (fixture.withBackup ? std::optional(kPrevious) : std::nullopt))
        << "refused, but the backup changed";
    EXPECT_FALSE(work.has_value()) << "refused, but a work file was created";
  }
}

// The consoles the sweep saw before the stop reports of each location ("0004:00B5").
using ConsolesByStop = std::map<std::string, std::set<std::string>>;

// The causes a table of stop places gives for the location: the README's third column, the
// manual page's "Usual causes:" line.
std::vector<std::string> CausesOf(std::string_view location) {
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::vector<std::string> causes;
  std::string readme = read(std::string(ZAPMARK_SOURCE_DIR) + "/README.md");
  std::string row = "\n| `" + std::string(location) + "` | ";
  if (std::size_t at = readme.find(row); at != std::string::npos) {
    std::size_t start = readme.find(" | ", at + row.size()) + 3;
    causes.push_back(readme.substr(start, readme.find(" | ", start) - start));
  }
  std::string manual = read(std::string(ZAPMARK_SOURCE_DIR) + "/man/zapmark.1");
  std::string entry = "\n.B " + std::string(location) + "\n";
  if (std::size_t at = manual.find(entry); at != std::string::npos) {
    std::size_t start = manual.find("\nUsual causes: ", at);
    start += std::string_view("\nUsual causes: ").size();
    causes.push_back(manual.substr(start, manual.find('\n', start) - start));
  }
  return causes;
}

// What the tables of stop places say the console showed before a stop is what it showed: a
// line they quote was on the console before some stop at that place, and what they say of a
// warning quotes the warning's own words, so that the sysop can tell it on the screen.
void CheckTheTablesAgainstTheConsoles(const ConsolesByStop& consoles) {
  for (const runtime::StopPlace& place : runtime::kStopPlaces) {
    std::string location(place.location);
    auto met = consoles.find(location);
    if (met == consoles.end()) {
      continue;  // a stop that only a board's writer brings about, beyond this sweep
    }
    SCOPED_TRACE(location);
    std::vector<std::string> causes = CausesOf(location);
    EXPECT_EQ(causes.size(), 2U) << "the README or the manual page has no causes for it";
    for (const std::string& cause : causes) {
      std::string unquoted;
      for (std::size_t at = 0; at < cause.size();) {
        std::size_t open = cause.find('"', at);
        unquoted += cause.substr(at, open == std::string::npos ? open : open - at);
        if (open == std::string::npos) {
          break;
        }
        std::size_t close = cause.find('"', open + 1);
        std::string line = cause.substr(open + 1, close - open - 1);
        bool shown =
            std::any_of(met->second.begin(), met->second.end(), [&](const std::string& console) {
              return console.find("\n" + line + "\r\n") != std::string::npos;
            });
        EXPECT_TRUE(shown) << "no stop here showed \"" << line << "\" before it: " << cause;
        at = close == std::string::npos ? cause.size() : close + 1;
      }
      std::string lower;
      for (char c : unquoted) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      EXPECT_EQ(lower.find("warning"), std::string::npos)
          << "it speaks of a warning without its words: " << cause;
    }
  }
}

TEST(FaultInjectionTest, EveryOperationFailedInTurnWithEveryErrorItCanMeet) {
  int totalRuns = 0;
  int totalOperations = 0;
  std::map<std::string, int> byOperation;
  ConsolesByStop consoles;
  for (const Fixture& fixture : kFixtures) {
    SCOPED_TRACE(fixture.name);
    std::string old = OldRecords(fixture);
    std::string updated = NewRecords(old, fixture);

    // The clean run, which also counts the operations.
    Board12 clean(fixture, old);
    Outcome reference = RunFixture(fixture, clean);
    ASSERT_EQ(reference.run.status, fixture.withBackup ? 0 : 6);
    ASSERT_EQ(reference.run.console, Completed(Sentence(fixture), !fixture.withBackup));
    CheckFiles(clean, fixture, old, updated, reference.run);
    const std::vector<FileOperation>& calls = reference.calls;
    // The sweep fails only the calls the clean run makes, so the calls that make the result
    // durable and publish it must be among them, in this order.
    EXPECT_EQ(CallNames(ClosingCalls(calls)), CallNames(ExpectedClosingCalls(fixture)));
    if (fixture.clones && fixture.message == 0) {
      EXPECT_EQ(std::count(calls.begin(), calls.end(), FileOperation::kAppendClone), 2)
          << "the first and the last block are not shared";
    }
    // The first question about writers once the run has published: the first after the link.
    auto link = std::find(calls.begin(), calls.end(), kLink);
    int askedAt = static_cast<int>(std::find(link, calls.end(), kWrittenSince) - calls.begin()) + 1;
    int setAsideAt =
        static_cast<int>(std::find(calls.begin(), calls.end(), FileOperation::kSetAside) -
                         calls.begin()) +
        1;
    totalOperations += static_cast<int>(calls.size());

    for (int call = 1; call <= static_cast<int>(calls.size()); ++call) {
      FileOperation operation = calls[static_cast<std::size_t>(call - 1)];
      int ordinal = static_cast<int>(std::count(calls.begin(), calls.begin() + call, operation));
      for (FaultClass fault : kAllFaultClasses) {
        if (!CanMeet(operation, fault)) {
          continue;
        }
        SCOPED_TRACE("call " + std::to_string(call) + " (" + NameOf(operation) + " #" +
                     std::to_string(ordinal) + ") fails: " + NameOf(fault));
        Board12 board(fixture, old);
        Outcome outcome = RunFixture(fixture, board, call, fault);
        ASSERT_TRUE(outcome.faultHit);
        ++totalRuns;
        ++byOperation[NameOf(operation)];

        const InProcessRun& run = outcome.run;
        bool setAside = operation == FileOperation::kSetAside;
        bool warned = !fixture.withBackup && call > setAsideAt;
        // What nothing stops for: a question about writers once the run has published (it
        // counts as a writer: the old file takes the name back and the run passes again), and
        // the old names' removal once the new records stay. (A backup that a killed run left
        // set aside is looked for first, and there is none here to take back.)
        bool noStop =
            operation == FileOperation::kDelete ||
            ((operation == FileOperation::kWatch || operation == FileOperation::kWrittenSince) &&
             call >= askedAt);
        if (operation == FileOperation::kClone || operation == FileOperation::kAppendClone ||
            noStop) {
          // A clone that fails is no failure of the run: it writes the records instead.
          EXPECT_EQ(run.status, reference.run.status);
          EXPECT_EQ(run.console, reference.run.console);
          EXPECT_EQ(run.standardOutput, "");
        } else if (operation == FileOperation::kOpen ||
                   operation == FileOperation::kOpenDirectory ||
                   operation == FileOperation::kActAsOwner) {
          // The pointer file, or the directory that should hold it, does not open (or not with
          // the rights it needs): refused.
          EXPECT_EQ(run.status, 2);
          EXPECT_EQ(run.console,
                    kBanner + kBell + "Error: Unable to open conference pointer file - " +
                        UpperCase(board.board.directory.string()) + "\\MWORK\\M0012.PTR\r\n\r\n");
          EXPECT_EQ(run.standardOutput, "");
        } else if (setAside && fixture.withBackup) {
          // The backup still stands, so the old records cannot take its name.
          EXPECT_EQ(run.status, 5);
          EXPECT_EQ(run.console, kBanner + kBackupWarning);
          EXPECT_EQ(run.standardOutput, "Runtime error 005 at 0004:00B5.\r\n");
        } else if (setAside) {
          EXPECT_EQ(run.status, 6);
          EXPECT_EQ(run.console, Completed(Sentence(fixture), true));
          EXPECT_EQ(run.standardOutput, "");
        } else {
          host::DosError error = ErrorFor(operation, fault);
          std::string number = std::to_string(error);
          number.insert(0, 3 - std::min<std::size_t>(3, number.size()), '0');
          EXPECT_EQ(run.status, error);
          EXPECT_EQ(run.console, kBanner + (warned ? kBackupWarning : ""));
          if (error == host::kShortWrite) {
            EXPECT_FALSE(board.Read("M0012.TGL")) << "a full disk kept the work file";
          }
          EXPECT_EQ(run.standardOutput, std::string("Runtime error ") + number + " at " +
                                            LocationOf(operation, ordinal, fixture.scheme) +
                                            ".\r\n");
        }
        CheckFiles(board, fixture, old, updated, run);
        // "Runtime error 005 at 0004:00B5.\r\n": the stop's place, and what came before it.
        if (run.standardOutput.size() > 23) {
          consoles[run.standardOutput.substr(21, 9)].insert(run.console);
        }
      }
    }
  }
  CheckTheTablesAgainstTheConsoles(consoles);
  std::cout << "fault injection: " << totalRuns << " runs, each one operation failed, over "
            << std::size(kFixtures) << " fixtures (" << totalOperations
            << " operations in their clean runs, 9 error classes)\n  by operation:";
  for (const auto& [name, runs] : byOperation) {
    std::cout << " " << name << " " << runs;
  }
  std::cout << "\n";
}

// A question about the old file's writers that the host fails to answer once the run has
// published counts as a writer: the old file takes the pointer name back and the run passes
// again, then publishes, as it does for a board's writer. (The run's end alone cannot tell:
// the old records are the ones it passes over again.)
TEST(FaultInjectionTest, AnUnansweredQuestionAboutWritersAfterThePublishGivesTheNameBack) {
  for (const Fixture& fixture : {kFixtures[0], kFixtures[6]}) {
    SCOPED_TRACE(fixture.name);
    std::string old = OldRecords(fixture);
    std::string updated = NewRecords(old, fixture);
    Board12 clean(fixture, old);
    Outcome reference = RunFixture(fixture, clean);
    const std::vector<FileOperation>& calls = reference.calls;
    auto link = std::find(calls.begin(), calls.end(), FileOperation::kLink);
    ASSERT_NE(link, calls.end());
    auto asked = std::find(link, calls.end(), FileOperation::kWrittenSince);
    ASSERT_NE(asked, calls.end());
    int askedAt = static_cast<int>(asked - calls.begin()) + 1;
    auto publishes = [](const std::vector<FileOperation>& made) {
      return std::count(made.begin(), made.end(), FileOperation::kLink);
    };

    Board12 board(fixture, old);
    Outcome outcome = RunFixture(fixture, board, askedAt, FaultClass::kIoError);
    ASSERT_TRUE(outcome.faultHit);
    EXPECT_EQ(outcome.run.status, reference.run.status);
    EXPECT_EQ(outcome.run.console, reference.run.console);
    EXPECT_EQ(outcome.run.standardOutput, "");
    EXPECT_EQ(publishes(outcome.calls), publishes(calls) + 1)
        << "the unanswered question counted as no writer: the name stayed with the new file";
    CheckFiles(board, fixture, old, updated, outcome.run);
  }
}

}  // namespace
