// End to end: zapmark-list on real conference files, on every host. Every output is compared
// in full, and no run may change, add or remove a file. On Windows every line of output ends
// CR LF, as a Windows tool writes text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Builds conference files in memory, runs the real zapmark-list binary on them and compares
// status, standard output and console text with literals. Records makes the bytes, Put writes them
// into the fixture's MWORK and stores a snapshot, and List runs the tool, normalises its text and
// compares a new snapshot with the stored one. A test that alters MWORK other than through Put
// must therefore refresh before_ itself before it calls List. The offsets in this table stand in
// the order P E D R N, which is also the order of the flag values in a row given to Records.
const std::size_t kFlagOffsets[] = {kPrivate, kEcho, kDelete, kReceived, kPermanent};

// Records with the numbers given and the five flags (P E D R N) set to the values given.
std::string Records(const std::vector<std::pair<std::int32_t, std::vector<std::int16_t>>>& rows) {
  std::vector<std::int32_t> numbers;
  numbers.reserve(rows.size());
  for (const auto& row : rows) {
    numbers.push_back(row.first);
  }
  std::string records = MakeRecords(numbers);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A row must carry five values, since they are read without a bounds check. They are stored as
    // they are, so a row may hold 7 or -32768 and not just 0 and 1.
    for (std::size_t f = 0; f < 5; ++f) {
      SetField16(records, i, kFlagOffsets[f], rows[i].second[f]);
    }
  }
  return records;
}

// The text as written, with the host's line ends checked and then taken for "\n".
std::string Text(std::string written) {
#ifdef _WIN32
  std::string lines;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i] == '\n') {
      // A bare LF is recorded as a failure but does not stop the loop, so the rest of the text is
      // still converted and compared.
      EXPECT_TRUE(i > 0 && written[i - 1] == '\r') << "a line ends without CR LF: " << written;
      // Bytes are appended one at a time, so the last one in `lines` is the CR just before this
      // LF: "a\r\n" becomes "a\n". A CR anywhere else stays in and makes the comparison with the
      // expected text fail.
      if (!lines.empty() && lines.back() == '\r') {
        lines.pop_back();
      }
    }
    lines += written[i];
  }
  return lines;
#else
  return written;
#endif
}

// Takes the run by value and hands back the changed copy; the status is left as it was. Both
// streams need this before they are compared with literals that end in "\n".
BinaryRun Listed(BinaryRun run) {
  run.standardOutput = Text(run.standardOutput);
  run.console = Text(run.console);
  return run;
}

class ZapmarkListTest : public ::testing::Test {
 protected:
  // The snapshot check runs after the tool has ended and does not stop the test, so the caller's
  // own expectations are still checked. Before the first Put, before_ is empty, which matches a
  // MWORK without files.
  BinaryRun List(const std::vector<std::string>& arguments) {
    BinaryRun run = Listed(RunBinary(ZapmarkListBinaryPath(), arguments));
    EXPECT_EQ(Snapshot(), before_) << "zapmark-list changed the board's files";
    return run;
  }
  void Put(const std::string& name, const std::string& bytes) {
    WriteFile(board_.mwork / name, bytes);
    // Taken after the write, so that the test's own change is not blamed on the next run.
    before_ = Snapshot();
  }
  std::string Directory() const { return board_.directory.string(); }

  // Every file of MWORK with its bytes and mode.
  std::vector<std::string> Snapshot() const {
    std::vector<std::string> files;
    for (const std::string& name : ListDirectory(board_.mwork)) {
      fs::path path = board_.mwork / name;
      // A test may put a directory where a pointer file belongs; it has no bytes to read, so a
      // fixed word stands in for them.
      std::string bytes = fs::is_regular_file(path) ? ReadFile(path) : "(directory)";
      files.push_back(name + " " +
                      std::to_string(static_cast<int>(fs::status(path).permissions())) + " " +
                      bytes);
    }
    return files;
  }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in order of
  // declaration.
  Board board_{dir_.path()};
  std::vector<std::string> before_;
};

// Shared by several tests, which copy it before changing anything. It covers the edges of the
// fields: -2147483647 - 1 is the lowest 32-bit number, written as a subtraction because 2147483648
// does not fit an int, and 32767 and -32768 are the 16-bit limits. A flag counts as set when it is
// not zero, so N is set twice, by -1 and by -32768.
const std::string kThree = Records({
    {1, {0, 1, 0, 0, 0}},
    {345, {1, 0, 7, 0, -1}},
    {-2147483647 - 1, {0, 0, 0, 32767, -32768}},
});

TEST_F(ZapmarkListTest, ListsEveryRecordWithItsStoredFlagValues) {
  Put("M0012.PTR", kThree);
  BinaryRun run = List({Directory(), "12"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, "");
  EXPECT_EQ(run.standardOutput,
            "  RECORD     MESSAGE      P      E      D      R      N\n"
            "       1           1      0      1      0      0      0\n"
            "       2         345      1      0      7      0     -1\n"
            "       3 -2147483648      0      0      0  32767 -32768\n"
            "3 records; set: P 1, E 1, D 1, R 1, N 2\n");

  // "$0C" is hexadecimal for 12, so this names the same conference as the run above. The CSV form
  // has no summary line.
  run = List({"--csv", Directory(), "$0C"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.standardOutput,
            "record,message,P,E,D,R,N\n"
            "1,1,0,1,0,0,0\n"
            "2,345,1,0,7,0,-1\n"
            "3,-2147483648,0,0,0,32767,-32768\n");

  run = List({"--message", "345", Directory(), "12"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.standardOutput,
            "  RECORD     MESSAGE      P      E      D      R      N\n"
            "       2         345      1      0      7      0     -1\n"
            "1 of 3 records carries message 345; set: P 1, E 0, D 1, R 0, N 1\n");
  // "$159" is 1 * 256 + 5 * 16 + 9 = 345, so message numbers take the hexadecimal form as well.
  EXPECT_EQ(List({"-m", "$159", "--csv", Directory(), "12"}).standardOutput,
            "record,message,P,E,D,R,N\n2,345,1,0,7,0,-1\n");
}

// The board's files are found whatever their case, and a read-only pointer file can be read.
TEST_F(ZapmarkListTest, FindsFilesAsZapmarkDoesAndReadsAReadOnlyFile) {
  fs::rename(board_.mwork, board_.directory / "mwork");
  // Put and Snapshot go through board_.mwork, so it has to follow the rename.
  board_.mwork = board_.directory / "mwork";
  Put("m0007.ptr", Records({{9, {1, 1, 1, 1, 1}}}));
  MakeReadOnly(board_.mwork / "m0007.ptr");
  // Put took its snapshot before the mode changed; without a new one List would report the
  // read-only mode as a change made by the tool.
  before_ = Snapshot();
  BinaryRun run = List({Directory(), "7"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, "");
  EXPECT_EQ(run.standardOutput,
            "  RECORD     MESSAGE      P      E      D      R      N\n"
            "       1           9      1      1      1      1      1\n"
            "1 record; set: P 1, E 1, D 1, R 1, N 1\n");
}

TEST_F(ZapmarkListTest, ReportsAPartialRecordAfterTheWholeOnes) {
  // Two whole records and the first 57 bytes of the third. The whole ones are still listed, and
  // the rest is reported on the console with status 1.
  Put("M0012.PTR", kThree.substr(0, 2 * kRecord + 57));
  BinaryRun run = List({"--csv", Directory(), "12"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.standardOutput, "record,message,P,E,D,R,N\n1,1,0,1,0,0,0\n2,345,1,0,7,0,-1\n");
  EXPECT_EQ(run.console, "zapmark-list: " + (board_.mwork / "M0012.PTR").string() +
                             " ends in a partial record of 57 bytes\n");
}

TEST_F(ZapmarkListTest, ChangedListsWhatTheLastRunChangedFieldByField) {
  // Three fields change in two records. P is counted once for 0 -> 1 and once for 1 -> 0, which
  // gives P 2, while the third record stays equal and is not listed.
  std::string after = kThree;
  SetField16(after, 0, kPrivate, 1);
  SetField16(after, 1, kPrivate, 0);
  SetField16(after, 1, kPermanent, 0);
  Put("M0012.BKT", kThree);
  Put("M0012.PTR", after);
  BinaryRun run = List({"--changed", Directory(), "12"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, "");
  EXPECT_EQ(run.standardOutput,
            "record 1: flag P 0 -> 1 on message 1\n"
            "record 2: flag P 1 -> 0 on message 345\n"
            "record 2: flag N -1 -> 0 on message 345\n"
            "2 of 3 records changed: P 2, N 1\n");

  // Record 1 changed too, but it carries message 1 and the filter leaves it out.
  run = List({"-c", "--csv", "--message=345", Directory(), "12"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.standardOutput,
            "record,message,field,before,after\n"
            "2,345,P,1,0\n"
            "2,345,N,-1,0\n");

  // The backup still holds kThree, so both files are now equal.
  Put("M0012.PTR", kThree);
  EXPECT_EQ(List({"-c", Directory(), "12"}).standardOutput,
            "no record changed (3 records compared)\n");
}

// What no zapmark run does: a different number of records, or bytes changed outside the flag
// fields. Both are listed and make the status 1.
TEST_F(ZapmarkListTest, ChangedSaysWhenTheBackupIsNotTheLastRunsInput) {
  std::string after = kThree;
  // Flipping one bit changes the byte whatever it held, so exactly one byte of record 1 differs.
  after[5] = static_cast<char>(after[5] ^ 1);
  // The low byte of the number comes first: 345 is 0x159, so 0x59 becomes 0x5A without a carry and
  // the number reads 346. It is reported as a message number, not as a count of bytes.
  after[kRecord + kNumber] = static_cast<char>(after[kRecord + kNumber] + 1);
  // The third record has no partner in the backup, so the summary counts 2 of 2 and not 3.
  Put("M0012.BKT", kThree.substr(0, 2 * kRecord));
  Put("M0012.PTR", after);
  BinaryRun run = List({"--changed", Directory(), "12"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.standardOutput,
            "record 1: 1 byte outside the flag fields on message 1\n"
            "record 2: message number 345 -> 346\n"
            "2 of 2 records changed: outside the flags 2\n");
  EXPECT_EQ(run.console,
            "zapmark-list: the pointer file has 3 records, the backup 2; the first 2 were "
            "compared\n"
            "zapmark-list: 2 records differ outside the flag fields; the backup is not the "
            "input of the last run\n");
}

// Files longer than a read block: the comparison keeps the two files in step across blocks.
TEST_F(ZapmarkListTest, ChangedComparesAcrossBlocks) {
  std::vector<std::int32_t> numbers;
  for (std::int32_t n = 1; n <= 7000; ++n) {
    numbers.push_back(n);
  }
  std::string before = MakeRecords(numbers);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // Sets P to a known 0 in each record, so that the one change made below reads 0 -> 1.
    SetField16(before, i, kPrivate, 0);
  }
  std::string after = before;
  // Indexes start at 0 and the tool's record numbers at 1, so index 6699 is record 6700. Since
  // each record has its own message number, files that slipped out of step would show many
  // differences instead of this one.
  SetField16(after, 6699, kPrivate, 1);
  // One record short, which alone makes the status 1 although the only listed change is in a flag.
  Put("M0012.BKT", before.substr(0, 6999 * kRecord));
  Put("M0012.PTR", after);
  BinaryRun run = List({"-c", Directory(), "12"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.standardOutput,
            "record 6700: flag P 0 -> 1 on message 6700\n"
            "1 of 6999 records changed: P 1\n");
  EXPECT_EQ(run.console,
            "zapmark-list: the pointer file has 7000 records, the backup 6999; the first 6999 "
            "were compared\n");
}

TEST_F(ZapmarkListTest, MissingFilesAndAbsentMessagesAreDataProblems) {
  Put("M0012.PTR", kThree);
  struct Case {
    std::vector<std::string> arguments;
    std::string console;
  };
  // The host's separator: zapmark-list names a file as the sysop types it there.
#ifdef _WIN32
  const std::string sep = "\\";
#else
  const std::string sep = "/";
#endif
  const std::string mwork = Directory() + sep + "MWORK" + sep;
  // A missing file in an existing MWORK is "file not found", a missing directory "path not found".
  // The typed "/none" keeps its slash on each host, and only the parts added after it use `sep`.
  // Message 2 is absent although there is a record 2, so the filter goes by message number.
  const Case cases[] = {
      {{Directory(), "13"}, "zapmark-list: cannot open " + mwork + "M0013.PTR: file not found\n"},
      {{"-c", Directory(), "12"},
       "zapmark-list: cannot open " + mwork + "M0012.BKT: file not found\n"},
      {{Directory() + "/none", "12"},
       "zapmark-list: cannot open " + Directory() + "/none" + sep + "MWORK" + sep +
           "M0012.PTR: path not found\n"},
      {{"-m", "2", "--csv", Directory(), "12"}, "zapmark-list: no record carries message 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
    BinaryRun run = List(c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.console, c.console);
  }
  fs::create_directory(board_.mwork / "M0014.PTR");
  // The new directory is an entry of MWORK, so the snapshot has to include it before List runs.
  before_ = Snapshot();
  EXPECT_EQ(List({Directory(), "14"}).console,
            "zapmark-list: cannot open " + mwork +
                "M0014.PTR: access denied (not a regular file, or no permission)\n");
}

TEST_F(ZapmarkListTest, RefusesBadUsageWithStatus2) {
  const std::string hint = "Try 'zapmark-list --help' for more information.\n";
  // Options end at the first operand, so "-1" after "bbs" is refused as a conference number and
  // not as an unknown option. 10000 is the first number past the range, and 99999999999 does not
  // fit 32 bits.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "a directory and a conference are needed"},
      {{"bbs"}, "a directory and a conference are needed"},
      {{"bbs", "12", "13"}, "too many operands"},
      {{"-x", "bbs", "12"}, "unknown option '-x'"},
      {{"--changed=yes", "bbs", "12"}, "unknown option '--changed=yes'"},
      {{"bbs", "12", "--csv"}, "too many operands"},  // options come before the operands
      {{"--message"}, "option '--message' needs a message number"},
      {{"-m", "x1", "bbs", "12"}, "'x1' is not a message number"},
      {{"-m", "99999999999", "bbs", "12"}, "'99999999999' is not a message number"},
      {{"bbs", "10000"}, "'10000' is not a conference number (0 to 9999)"},
      {{"bbs", "-1"}, "'-1' is not a conference number (0 to 9999)"},
      {{"bbs", "twelve"}, "'twelve' is not a conference number (0 to 9999)"},
  };
  for (const auto& [arguments, problem] : cases) {
    SCOPED_TRACE(problem);
    BinaryRun run = List(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(run.console, "zapmark-list: " + problem + "\n" + hint);
  }
  // "--" ends the options, so a directory may begin with "-".
  fs::create_directories(dir_.path() / "-bbs" / "MWORK");
  // An empty pointer file is valid: it lists as 0 records with status 0.
  WriteFile(dir_.path() / "-bbs" / "MWORK" / "M0001.PTR", "");
  BinaryRun run =
      Listed(RunBinary(ZapmarkListBinaryPath(), {"--", (dir_.path() / "-bbs").string(), "1"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.standardOutput,
            "  RECORD     MESSAGE      P      E      D      R      N\n"
            "0 records; set: P 0, E 0, D 0, R 0, N 0\n");
}

// --help and --version answer on standard output, and every option the help names is in
// the manual page too.
TEST_F(ZapmarkListTest, HelpVersionAndTheManualPageAgree) {
  BinaryRun version = List({"--version"});
  EXPECT_EQ(version.status, 0);
  // One version for both programs: zapmark's banner shows it on its third line.
  BinaryRun zapmark = RunZapmarkBinary({});
  std::size_t at = zapmark.console.find("\r\nVersion ");
  ASSERT_NE(at, std::string::npos) << zapmark.console;
  // "\r\nVersion " is 10 characters long, so the version starts at `at + 10`. The search for the
  // closing CR starts at `at + 2` to pass the CR that was just matched. With `at` 40 and the next
  // CR at 54, this takes 54 - 40 - 10 = 4 characters from 50.
  std::string shown = zapmark.console.substr(at + 10, zapmark.console.find('\r', at + 2) - at - 10);
  EXPECT_EQ(shown, "1.00");
  EXPECT_EQ(version.standardOutput, "zapmark-list " + shown + "\n");
  // Three operands would be too many for a listing, yet --help answers with status 0 before they
  // are judged.
  BinaryRun help = List({"--help", "no", "operands", "needed"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.console, "");
  ASSERT_TRUE(
      help.standardOutput.starts_with("Usage: zapmark-list [OPTION]... DIRECTORY CONFERENCE\n"
                                      "  or:  zapmark-list --check DIRECTORY\n"));
  std::ifstream page(ZAPMARK_LIST_MAN_PAGE);
  std::stringstream man;
  // If the page cannot be opened `man` stays empty, and the searches below fail rather than pass
  // unnoticed.
  man << page.rdbuf();
  // Kept by hand: a new option is checked against the help and the page only once it is added
  // here.
  for (const char* option :
       {"changed", "check", "message", "csv", "preview", "strict", "help", "version"}) {
    SCOPED_TRACE(option);
    EXPECT_NE(help.standardOutput.find(std::string("--") + option), std::string::npos);
    // The page's source writes each hyphen of an option as "\-", so a plain "--csv" there would
    // not be found.
    EXPECT_NE(man.str().find(std::string("\\-\\-") + option), std::string::npos);
  }
  for (const char* status : {"0 listed", "1 a file", "2 bad usage"}) {
    EXPECT_NE(help.standardOutput.find(status), std::string::npos) << status;
  }
}

}  // namespace
