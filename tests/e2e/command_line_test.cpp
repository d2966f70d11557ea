// End to end: the real binary's command-line behaviour, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;

using Arguments = std::vector<std::string>;

// Runs the real binary with good and bad command lines and compares exit status, console bytes
// and, in nearly every test, standard output. The tests follow the order in which a command line
// is judged: first the number of parameters, then the values, then a job that completes. Most are
// tables of cases, where SCOPED_TRACE names the case that failed. Cases that reach the value
// checks must carry exactly five parameters, or the count refusal with status 3 would hide what
// they test.
TEST(CommandLineTest, NoParametersShowsTheBannerAndTheUsageScreen) {
  BinaryRun run = RunZapmarkBinary({});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.console, kBanner + kUsage);
  EXPECT_EQ(run.standardOutput, "");
}

// A wrong count also ends with 3, so the console text is what tells the two apart: no bell and no
// count error may stand before the usage screen.
TEST(CommandLineTest, OnlyEmptyArgumentsCountAsNoParameters) {
  BinaryRun run = RunZapmarkBinary({"", " ", "\t"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.console, kBanner + kUsage);
}

struct CountCase {
  const char* name;
  Arguments arguments;
  // The number the error line must show, which can differ from arguments.size(): "/D:my dir" is
  // one of five arguments but splits at its blank, giving 6.
  int count;
};

// ## A count other than five is refused, then the usage screen follows with its own bell.
TEST(CommandLineTest, AWrongParameterCountIsRefusedWithTheUsageScreen) {
  const CountCase cases[] = {
      {"four", {"/D:x", "/C:1", "/M:0", "/F:P"}, 4},
      {"six", {"/D:x", "/C:1", "/M:0", "/F:P", "/S:1", "/S:2"}, 6},
      {"one", {"/D:x"}, 1},
      {"a blank inside an argument counts twice", {"/D:my dir", "/C:1", "/M:0", "/F:P", "/S:1"}, 6},
      {"quotes do not group", {"\"/D:my", "dir\"", "/C:1", "/M:0", "/F:P", "/S:1"}, 6},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryRun run = RunZapmarkBinary(c.arguments);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.console, kBanner + kBell + "Error: Invalid number of parameters - " +
                               std::to_string(c.count) + "\r\n\r\n" + kUsage);
    EXPECT_EQ(run.standardOutput, "");
  }
}

struct RefusalCase {
  const char* name;
  Arguments arguments;
  // The value as the program read it, not as it was typed: $FFFFFFFF shows as -1 and x as X. An
  // empty or missing flag shows nothing, so that line ends in a blank.
  std::string error;
  int status;
};

// The seven leading blanks set each rule under the text that follows "Error: ", and they are
// compared like every other byte.
const std::string kMessageRule = "       Must be greater than or equal to 0";
const std::string kConferenceRule = "       Must be in the range 0 - 9999";
const std::string kStatusRule = "       Must be in the range 0 - 2";
const std::string kFlagRule = "       Must be one of { P, E, D, R, N }";

// Picks the rule line from the expected exit status, so a case states its status only once. Any
// status not listed, 4 among them, gets the flag rule.
std::string RuleFor(int status) {
  switch (status) {
    case 7:
      return kMessageRule;
    case 1:
      return kConferenceRule;
    case 5:
      return kStatusRule;
    default:
      return kFlagRule;
  }
}

// ## Each refusal shows its value and rule; only the first failing test, in the order
// ## message, conference, status, flag, is reported. No file is touched.
TEST(CommandLineTest, RefusesBadValuesInTheirOrder) {
  // The order is pinned by cases with several bad values: one has all four wrong and reports the
  // message, the others pair conference with status and status with flag. The values beyond 16
  // bits are chosen so that wrapping would make them valid: 65548 would become 12 and 65537 would
  // become 1. In the missing flag case, /Q:P keeps the count at five, so the run gets as far as
  // the flag test.
  const RefusalCase cases[] = {
      {"negative message",
       {"/D:x", "/C:1", "/M:-5", "/F:P", "/S:1"},
       "Error: Invalid message number - -5",
       7},
      {"message first, whatever else is wrong",
       {"/D:x", "/C:10000", "/M:$FFFFFFFF", "/F:X", "/S:7"},
       "Error: Invalid message number - -1",
       7},
      {"conference too high",
       {"/D:x", "/C:10000", "/M:0", "/F:P", "/S:1"},
       "Error: Invalid conference number - 10000",
       1},
      {"conference negative in hex",
       {"/D:x", "/C:$FFFFFFFF", "/M:0", "/F:P", "/S:1"},
       "Error: Invalid conference number - -1",
       1},
      {"conference with a minus sign",
       {"/D:x", "/C:-3", "/M:0", "/F:P", "/S:1"},
       "Error: Invalid conference number - -3",
       1},
      {"conference beyond 16 bits is not wrapped",
       {"/D:x", "/C:65548", "/M:0", "/F:P", "/S:1"},
       "Error: Invalid conference number - 65548",
       1},
      {"conference before status",
       {"/D:x", "/C:10000", "/M:0", "/F:P", "/S:3"},
       "Error: Invalid conference number - 10000",
       1},
      {"status too high",
       {"/D:x", "/C:1", "/M:0", "/F:P", "/S:3"},
       "Error: Invalid status value - 3",
       5},
      {"status negative in hex",
       {"/D:x", "/C:1", "/M:0", "/F:P", "/S:$FFFFFFFF"},
       "Error: Invalid status value - -1",
       5},
      {"status with a minus sign",
       {"/D:x", "/C:1", "/M:0", "/F:P", "/S:-1"},
       "Error: Invalid status value - -1",
       5},
      {"status beyond 16 bits is not wrapped",
       {"/D:x", "/C:1", "/M:0", "/F:P", "/S:65537"},
       "Error: Invalid status value - 65537",
       5},
      {"status before flag",
       {"/D:x", "/C:1", "/M:0", "/F:X", "/S:3"},
       "Error: Invalid status value - 3",
       5},
      {"unknown flag",
       {"/D:x", "/C:1", "/M:0", "/F:X", "/S:1"},
       "Error: Invalid flag value - X",
       4},
      {"empty flag", {"/D:x", "/C:1", "/M:0", "/F:", "/S:1"}, "Error: Invalid flag value - ", 4},
      {"missing flag", {"/D:x", "/C:1", "/M:0", "/Q:P", "/S:1"}, "Error: Invalid flag value - ", 4},
      {"lower-case unknown flag shows upper case",
       {"/D:x", "/C:1", "/M:0", "/F:x", "/S:1"},
       "Error: Invalid flag value - X",
       4},
  };
  // One directory serves all the cases and is listed once after the loop, so a file left by any of
  // them fails the test, though without naming the case.
  TempDir dir;
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryRun run = RunZapmarkBinary(c.arguments, {.workingDirectory = dir.path()});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.console, Refusal(c.error, RuleFor(c.status)));
    EXPECT_EQ(run.standardOutput, "");
  }
  EXPECT_TRUE(ListDirectory(dir.path()).empty());
}

struct LenientCase {
  const char* name;
  Arguments arguments;
  // The report sentence, which shows how the switches were read: message 0 gives the plural form
  // for every message, another number gives "for message 3 is".
  std::string sentence;
};

// ## The switches are read leniently: any case and order, "-" keys, the leftmost duplicate,
// ## an "@" tail, an argument holding a blank. The report restates what was read.
TEST(CommandLineTest, ReadsTheSwitchesLeniently) {
  // Several cases also depend on the count of five. "/D:bbs@/M:3" counts as one parameter, so /X:1
  // fills the fifth place; "/D:bbs /C:12" counts as two, so four arguments are enough. The
  // duplicate case has no /M at all and is read as message 0. ALL and ON do not convert and become
  // 0, which means every message and OFF; $C is conference 12.
  const LenientCase cases[] = {
      {"lower case",
       {"/d:bbs", "/c:12", "/m:0", "/f:p", "/s:1"},
       "The P message flag in conference 12 are now set to ON"},
      {"minus keys",
       {"-D:bbs", "-C:12", "-M:0", "-F:P", "-S:1"},
       "The P message flag in conference 12 are now set to ON"},
      {"any order",
       {"/S:2", "/F:E", "/M:0", "/C:12", "/D:bbs"},
       "The E message flag in conference 12 are now toggled."},
      {"leftmost duplicate wins",
       {"/D:bbs", "/C:12", "/S:1", "/S:2", "/F:R"},
       "The R message flag in conference 12 are now set to ON"},
      {"the @ tail is a switch of its own",
       {"/D:bbs@/M:3", "/C:12", "/F:D", "/S:1", "/X:1"},
       "The D message flag in conference 12 for message 3 is now set to ON"},
      {"an argument with a blank is two parameters",
       {"/D:bbs /C:12", "/M:0", "/F:N", "/S:0"},
       "The N message flag in conference 12 are now set to OFF"},
      {"a value that does not convert counts as 0",
       {"/D:bbs", "/C:12", "/M:ALL", "/F:P", "/S:ON"},
       "The P message flag in conference 12 are now set to OFF"},
      {"only the first flag character counts, hex numbers",
       {"/D:bbs", "/C:$C", "/M:$3", "/F:private", "/S:$2"},
       "The P message flag in conference 12 for message 3 is now toggled."},
  };
  for (const LenientCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh board: a completed run leaves a backup, and the next run there would
    // delete it and end with 0 instead of 6.
    TempDir dir;
    Board board(dir.path(), "mwork");
    // The directory and file names are in lower case, so the run must find them whatever their
    // case. Record 3 has to exist, or the cases for message 3 would end with 8.
    WriteFile(board.mwork / "m0012.ptr", MakeRecords({1, 2, 3}));
    BinaryRun run = RunZapmarkBinary(c.arguments, {.workingDirectory = dir.path()});
    // The job is done, but there was no old backup to delete; the true passed to Completed asks
    // for the screen that goes with this status.
    EXPECT_EQ(run.status, 6);
    EXPECT_EQ(run.console, Completed(c.sentence, true));
    EXPECT_EQ(run.standardOutput, "");
  }
}

}  // namespace
