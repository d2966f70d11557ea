/*
 * Drives a run through its possible ends and checks what reaches the terminal, in which order, and
 * with what status. A run is built from a terminal, a file system and a clock; here the files
 * refuse all work and the terminal mostly records what is written, so that the ends can be seen
 * alone. Steps go in as a callable: CarryPart gives back a status if they ended the run and
 * nothing if they returned, while Carry always comes back with a status. Tests that look at the
 * break key take it over first, because its release is part of what an end has to do. The stop
 * reports are also held against the program's own table and the two documents that repeat it.
 */
#include "runtime/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <set>
#include <utility>

#include "host/posix/terminal.h"
#include "support/fake_terminal.h"
#include "support/temp_dir.h"

namespace runtime {
namespace {

using testing_support::FakeTerminal;

// A file system with nothing in it, for runs whose steps touch no files. Calls that report an
// error answer with DOS's numbers: 3 where a directory is wanted, 2 where a name is looked up or a
// file made, and 6 for work on an open file or a lock. None of them writes to its output
// arguments, so a caller finds there what it put in itself.
class NoFiles final : public host::FileSystem {
 public:
  host::DosError OpenDirectory(std::string_view, host::Directory&) override { return 3; }
  void CloseDirectory(host::Directory&) override {}
  // The name comes back unchanged, with no lookup, since there is no directory whose spelling
  // could differ.
  std::string NameIn(host::Directory&, std::string_view name, std::string_view) override {
    return std::string(name);
  }
  host::DosError Open(const host::Directory&, std::string_view, std::size_t, host::Access,
                      host::File&) override {
    return 2;
  }
  host::DosError CreateLike(const host::Directory&, std::string_view, const host::File&,
                            host::File&) override {
    return 2;
  }
  host::DosError SizeOf(host::File&, std::uint64_t&) override { return 6; }
  host::DosError ReadAt(host::File&, std::uint64_t, std::span<std::byte>, std::size_t&) override {
    return 6;
  }
  host::DosError WriteAt(host::File&, std::uint64_t, std::span<const std::byte>) override {
    return 6;
  }
  host::DosError Truncate(host::File&, std::uint64_t) override { return 6; }
  host::DosError Sync(host::File&, host::SyncMode) override { return 6; }
  host::DosError Close(host::File&) override { return 6; }
  host::DosError LockConference(const host::Directory&, std::string_view, const host::File&,
                                host::Lock&, bool&) override {
    return 6;
  }
  host::DosError WouldReplaceLockFile(const host::Directory&, std::string_view, const host::File&,
                                      bool&) override {
    return 6;
  }
  host::DosError BeginWatch(const host::File&, host::Lock&) override { return 6; }
  host::DosError TryLock(const host::File&, host::LockMode, host::Lock&, bool&) override {
    return 6;
  }
  void Unlock(host::Lock&) override {}
  host::Capabilities Can() override { return {}; }
  std::vector<std::string> NamesIn(const host::Directory&) override { return {}; }
  host::DosError Inspect(const host::Directory&, std::string_view, host::FileFacts&) override {
    return 6;
  }
  host::DosError ActAsOwner(host::Directory&, std::string_view) override { return 6; }
  host::DosError WatchAnew(host::Lock&, host::Renewal, bool&) override { return 6; }
  host::DosError WrittenSince(const host::Lock&, host::WatchLook, bool&) override { return 6; }
  void StopNoticing(host::Lock&, host::Unnoticed) override {}
  host::DosError LeadsTo(const host::Directory&, std::string_view, const host::Lock&,
                         bool&) override {
    return 6;
  }
  host::DosError StillNamed(const host::Lock&, bool&) override { return 6; }
  host::DosError Delete(const host::Directory&, std::string_view) override { return 2; }
  host::DosError Link(const host::Directory&, std::string_view, std::string_view) override {
    return 2;
  }
  host::DosError Rename(const host::Directory&, std::string_view, std::string_view,
                        host::RenameMode) override {
    return 2;
  }
  host::DosError SyncDirectory(const host::Directory&) override { return 3; }
};

// The error number is padded to three digits (5 gives 005, 100 stays as it is), and the location
// comes from the operation alone. The loop then holds the table to its form, four characters, a
// colon and four more as in 0003:0129, with upper-case hexadecimal digits. It also holds it to one
// row per operation and one operation per location, so that a reported location leads back to a
// single step.
TEST(StopReportTest, HasThreeDigitsAndAFixedLocationPerOperation) {
  EXPECT_EQ(StopReport(5, GuardedOperation::kCreateWorkFile),
            "Runtime error 005 at 0003:0129.\r\n");
  EXPECT_EQ(StopReport(100, GuardedOperation::kReadRecords), "Runtime error 100 at 0003:01D8.\r\n");
  EXPECT_EQ(StopReport(152, GuardedOperation::kPublish), "Runtime error 152 at 0004:00EA.\r\n");

  // Both sets serve to find duplicates: insert gives false in its second member for a value
  // already there.
  std::set<std::string_view> seen;
  std::set<GuardedOperation> operations;
  for (const StopPlace& place : kStopPlaces) {
    std::string_view location = StopLocation(place.operation);
    EXPECT_EQ(location, place.location);
    EXPECT_EQ(location.size(), 9U);
    EXPECT_EQ(location.find_first_not_of("0123456789ABCDEF:"), std::string_view::npos);
    EXPECT_EQ(location[4], ':');
    EXPECT_TRUE(seen.insert(location).second) << location << " is used twice";
    EXPECT_TRUE(operations.insert(place.operation).second) << location << ": an operation twice";
  }
}

// The README's and the manual page's tables of stop locations say what the program's own
// table says, row for row, so that neither can drift from it.
TEST(StopReportTest, TheReadmeAndTheManualPageCarryTheTableOfStopLocations) {
  // A file that can't be opened reads as an empty string, which the two assertions below turn into
  // a failure. Binary mode keeps line ends as they are, since the searches match on them.
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string readme = read(std::string(ZAPMARK_SOURCE_DIR) + "/README.md");
  std::string manual = read(std::string(ZAPMARK_SOURCE_DIR) + "/man/zapmark.1");
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(manual.empty());
  std::size_t readmeRows = 0;
  // The search goes on one character after the last hit; as the pattern begins with a line end,
  // that is enough to reach the next row.
  for (std::size_t at = readme.find("\n| `"); at != std::string::npos;
       at = readme.find("\n| `", at + 1)) {
    // The pattern takes 4 characters and a location 9, so the closing backquote of a stop row
    // stands at 4 + 9 = 13. Rows of other tables whose first cell has another length are thereby
    // left out of the count.
    readmeRows += readme.compare(at + 13, 3, "` |") == 0 ? 1 : 0;
  }
  // The count shuts out surplus rows, which the search for each expected row below would not
  // notice.
  EXPECT_EQ(readmeRows, std::size(kStopPlaces)) << "the README has rows of its own";
  for (const StopPlace& place : kStopPlaces) {
    SCOPED_TRACE(std::string(place.location));
    std::string row =
        "\n| `" + std::string(place.location) + "` | " + std::string(place.doing) + " |";
    EXPECT_NE(readme.find(row), std::string::npos) << "the README lacks " << row;
    // The same words from the table stand alone in a README cell and follow "The run was" in the
    // manual page, so a new entry has to read well in both places.
    std::string entry =
        "\n.B " + std::string(place.location) + "\nThe run was " + std::string(place.doing) + ".\n";
    EXPECT_NE(manual.find(entry), std::string::npos) << "the manual page lacks " << entry;
  }
}

// The stop writes its report alone on standard output and exits with the error number.
TEST(FatalFileStopTest, ReportsOnStandardOutputAndExitsWithTheErrorNumber) {
  NoFiles files;
  FakeTerminal terminal;
  host::SteadyClock clock;
  runtime::Run run(terminal, files, clock);
  terminal.TakeOverBreak();
  run.console().WriteLine("before");
  // Set by the line after the stop, so it stays false as long as the stop does not come back to
  // its caller.
  bool returned = false;
  std::optional<int> ended = run.CarryPart([&] {
    run.FatalFileStop(101, GuardedOperation::kWriteRecords);
    // cppcheck-suppress unreachableCode
    returned = true;
  });
  EXPECT_FALSE(returned) << "FatalFileStop returned";
  EXPECT_EQ(ended, 101);
  EXPECT_EQ(terminal.console, "before\r\n");
  EXPECT_EQ(terminal.standardOutput, "Runtime error 101 at 0003:0203.\r\n");
  EXPECT_FALSE(terminal.breakTakenOver);
}

// The real process, ended as the program's entry ends it: the report reaches fd 1, the console
// fd 2 gets nothing, the status is the error number.
TEST(FatalFileStopDeathTest, TheRealProcessExitsWithTheErrorNumber) {
  testing_support::TempDir dir;
  std::string out = (dir / "stdout").string();
  std::string err = (dir / "stderr").string();
  // Runs in the child process that EXPECT_EXIT makes, so pointing descriptors 1 and 2 at files
  // leaves the test's own output alone. std::exit destroys no local objects, so the child does not
  // remove the temporary directory on its way out and the parent can still read both files.
  auto stop = [&] {
    int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    host::ProcessTerminal terminal;
    NoFiles files;
    host::SteadyClock clock;
    runtime::Run run(terminal, files, clock);
    terminal.TakeOverBreak();
    std::exit(run.Carry([&] { run.FatalFileStop(152, GuardedOperation::kSyncWorkFile); }));
  };
  // The empty pattern matches whatever the child writes to its error stream; that stream goes to a
  // file here, and the check that it stayed empty is made on the file below.
  EXPECT_EXIT(stop(), ::testing::ExitedWithCode(152), "");
  EXPECT_EQ(testing_support::ReadFile(out), "Runtime error 152 at 0004:0030.\r\n");
  EXPECT_EQ(testing_support::ReadFile(err), "");
}

// Every end of a run, from a step deep in it: the undo runs once, before the end unwinds the
// step that ended the run (whose state the undo may need); the break key is given back; each
// end writes its own words and nothing else; and the status reaches the top of the run.
TEST(RunEndTest, EveryEndRunsTheUndoFirstThenUnwindsToTheTopWithItsStatus) {
  // One way to end a run and what it must leave behind. The count of input discards has a second
  // use: a value other than 0 also tells the loop to press the break key during the case's own
  // write.
  struct Case {
    const char* name;
    std::function<void(runtime::Run&)> end;
    int status;
    std::string console;         // after the step's own "step\r\n"
    std::string standardOutput;  // the stop report alone
    int inputDiscards;
    bool endsInStep = true;  // else the steps return, and the top of the run ends it
  };
  const Case cases[] = {
      {"a refusal", [](runtime::Run& run) { run.End(ExitStatus::kConferenceInUse); }, 9, "", "", 0},
      {"a stop", [](runtime::Run& run) { run.FatalFileStop(5, GuardedOperation::kCreateWorkFile); },
       5, "", "Runtime error 005 at 0003:0129.\r\n", 0},
      {"a stop in a guard",
       [](runtime::Run& run) {
         // A guard given kDone lets the run go on. Had this one stopped it, the report would carry
         // the location for reading records, 0003:01D8, and not 0004:00EA.
         run.Guard(host::kDone, GuardedOperation::kReadRecords);
         run.Guard(152, GuardedOperation::kPublish);
       },
       152, "", "Runtime error 152 at 0004:00EA.\r\n", 0},
      {"a break", [](runtime::Run& run) { run.console().WriteLine("broken"); }, 255,
       "broken\r\n^C\r\n", "", 1},
      {"the normal end",
       [](runtime::Run& run) {
         // The status set beforehand is the one the normal end leaves with: 6 here, against 0 for
         // the steps that return without setting any.
         run.SetExitStatus(ExitStatus::kBackupNotDeleted);
         run.EndNormally();
       },
       6, "\a\r\nThank you for using ZAPMARK.\r\n\r\n", "", 0},
      {"steps that return", [](runtime::Run&) {}, 0, "\a\r\nThank you for using ZAPMARK.\r\n\r\n",
       "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoFiles files;
    FakeTerminal terminal;
    host::SteadyClock clock;
    runtime::Run run(terminal, files, clock);
    int undone = 0;
    bool stepAliveAtUndo = false;
    // Starts as a word that no report contains, so that an undo that never ran can't pass for one
    // that found the output empty.
    std::string reportAtUndo = "none";
    std::string consoleAtUndo;
    bool unwound = false;
    bool wentOn = false;
    auto step = [&] {
      // Stands for state held by the step: its destructor marks the moment the step's frame goes,
      // whether by return or by unwinding.
      struct Frame {
        bool& gone;
        ~Frame() { gone = true; }
      } frame{unwound};
      // Refers to variables of the loop body and to nothing of the step's own, because for the
      // steps that return it is called when the step's frame is already gone.
      run.SetUndo([&] {
        ++undone;
        stepAliveAtUndo = !unwound;
        reportAtUndo = terminal.standardOutput;
        consoleAtUndo = terminal.console;
      });
      run.console().WriteLine("step");
      // Counted from the writes made so far, so the break arrives with the next one, "broken", and
      // not with "step"; -1 means no break comes.
      terminal.breakAfterWrites = c.inputDiscards != 0 ? terminal.writes + 1 : -1;
      c.end(run);
      wentOn = true;
    };
    terminal.TakeOverBreak();
    int status = run.Carry(step);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(wentOn, !c.endsInStep) << "the run went on after its end";
    EXPECT_TRUE(unwound);
    EXPECT_EQ(undone, 1);
    // For an end inside the step the undo must find the frame alive; where the steps return, the
    // top of the run calls it afterwards, and the frame must be gone.
    EXPECT_EQ(stepAliveAtUndo, c.endsInStep) << "the undo ran after the step was unwound";
    EXPECT_EQ(reportAtUndo, "") << "the undo ran after the stop report";
    EXPECT_EQ(consoleAtUndo.find("^C"), std::string::npos) << "the undo ran after the \"^C\"";
    EXPECT_EQ(terminal.console, "step\r\n" + c.console);
    EXPECT_EQ(terminal.standardOutput, c.standardOutput);
    EXPECT_EQ(terminal.inputDiscards, c.inputDiscards);
    EXPECT_FALSE(terminal.breakTakenOver);
  }
}

// A part of a run whose steps return leaves the run going on, undo and all; a later part that
// ends the run gives its status, and the undo then runs.
TEST(RunEndTest, APartThatReturnsLeavesTheRunGoingOn) {
  NoFiles files;
  FakeTerminal terminal;
  host::SteadyClock clock;
  runtime::Run run(terminal, files, clock);
  terminal.TakeOverBreak();
  int undone = 0;
  EXPECT_EQ(run.CarryPart([&] {
    run.SetUndo([&] { ++undone; });
    run.console().WriteLine("first");
  }),
            std::nullopt);
  EXPECT_EQ(undone, 0);
  EXPECT_TRUE(terminal.breakTakenOver);
  // The undo was set in the first part and is still in force in this one, though the steps that
  // set it have long returned.
  EXPECT_EQ(run.CarryPart([&] { run.End(ExitStatus::kMessageNotFound); }), 8);
  EXPECT_EQ(undone, 1);
  EXPECT_FALSE(terminal.breakTakenOver);
  EXPECT_EQ(terminal.console, "first\r\n");
  EXPECT_EQ(terminal.standardOutput, "");
}

// Anything thrown that is no end of the run's goes on up, but only once it has unwound the run's
// steps (so that what they hold rolls itself back) and given the break key back.
TEST(RunEndTest, AForeignExceptionGoesOnUpOnceTheBreakKeyIsGivenBack) {
  NoFiles files;
  FakeTerminal terminal;
  host::SteadyClock clock;
  runtime::Run run(terminal, files, clock);
  terminal.TakeOverBreak();
  // The steps set no undo and reach no end of the run, so the exception has to come out with its
  // own type, not as a status, and with no stop report written.
  EXPECT_THROW(run.CarryPart([] { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_FALSE(terminal.breakTakenOver);
  EXPECT_EQ(terminal.standardOutput, "");
}

// A break is acted on at the end of the write statement during which it arrived.
TEST(ConsoleTest, ABreakEndsTheRunAfterTheCurrentStatement) {
  NoFiles files;
  FakeTerminal terminal;
  host::SteadyClock clock;
  runtime::Run run(terminal, files, clock);
  terminal.TakeOverBreak();
  // The first write, "one", is made outside CarryPart and must pass undisturbed; the bell line is
  // the second, so the break falls inside the part, which turns it into status 255.
  terminal.breakAfterWrites = 2;
  run.console().WriteLine("one");
  bool wentOn = false;
  std::optional<int> ended = run.CarryPart([&] {
    run.console().BellLine();
    wentOn = true;
  });
  EXPECT_FALSE(wentOn) << "the break was not acted on";
  EXPECT_EQ(ended, 255);
  EXPECT_EQ(terminal.console, "one\r\n\a\r\n^C\r\n");
  EXPECT_EQ(terminal.standardOutput, "");
  EXPECT_EQ(terminal.inputDiscards, 1);
  EXPECT_FALSE(terminal.breakTakenOver);
}

// Write adds no line end, WriteLine adds CR LF, and the numbers carry no padding or plus sign. The
// values are the lowest of 16 bits, zero, and the highest of 32 bits. No part is carried here: the
// console can be used outside one as long as no break comes.
TEST(ConsoleTest, WritesTextAndNumbersAsTheyAre) {
  NoFiles files;
  FakeTerminal terminal;
  host::SteadyClock clock;
  runtime::Run run(terminal, files, clock);
  run.console().Write("a ");
  run.console().WriteLine(Decimal(-32768) + "|" + Decimal(0) + "|" + Decimal(2147483647));
  run.console().BellLine();
  EXPECT_EQ(terminal.console, "a -32768|0|2147483647\r\n\a\r\n");
}

}  // namespace
}  // namespace runtime
