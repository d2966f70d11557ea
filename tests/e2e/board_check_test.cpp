// ## zapmark-list --check over a whole board: every conference of MWORK, each problem named
// ## once with a fix that works when pasted into a shell; and an open writer named by its
// ## process.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Every file of the directory with its mode and bytes.
std::vector<std::string> Snapshot(const fs::path& directory) {
  std::vector<std::string> files;
  for (const std::string& name : ListDirectory(directory)) {
    fs::path path = directory / name;
    files.push_back(name + " " + std::to_string(static_cast<int>(fs::status(path).permissions())) +
                    " " + ReadFile(path));
  }
  return files;
}

// The path in single quotes, a quote in it written '\'' ("sysop'\''s board").
std::string Quoted(const fs::path& path) {
  std::string quoted = "'";
  for (char c : path.string()) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The lines of the text that begin with the prefix, the prefix cut off.
std::vector<std::string> LinesAfter(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) {
      lines.push_back(line.substr(prefix.size()));
    }
  }
  return lines;
}

// A board in a directory whose name holds a single quote and a blank, so that a fix that is
// not quoted right breaks when pasted; five conferences, each with a problem of its own, in
// names of both letter cases.
TEST(BoardCheckTest, EachProblemOfABoardIsNamedOnceWithAFixThatWorksWhenPasted) {
  TempDir dir;
  const fs::path board = dir.path() / "sysop's board";
  fs::create_directories(board / "MWORK");
  const fs::path mwork = fs::canonical(board / "MWORK");
  const std::string records = MakeRecords({1, 2, 3});
  auto put = [&](const std::string& name, const std::string& bytes, bool readOnly = false) {
    WriteFile(mwork / name, bytes);
    ASSERT_EQ(::chmod((mwork / name).c_str(), readOnly ? 0444 : 0644), 0);
  };
  put("M0012.PTR", records + "xyz");  // a partial last record
  put("M0012.BKT", records);
  put("m0077.ptr", records, true);  // read-only
  put("m0077.bkt", records);
  put("M0100.PTR", records);  // a read-only work file that an earlier run left
  put("M0100.BKT", records);
  put("M0100.TGL", "stale", true);
  put("M0345.PTR", records);  // a read-only backup
  put("M0345.BKT", records, true);
  put("M9999.BKT", records);  // the pointer file lost; the backup is there
  WriteFile(mwork / "MESSAGES.DAT", "not a conference");
  const std::vector<std::string> before = Snapshot(mwork);

  BinaryRun check = RunBinary(ZapmarkListBinaryPath(), {"--check", board.string()});
  const auto path = [&](const std::string& name) { return Quoted(mwork / name); };
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.console, "");
  EXPECT_EQ(check.standardOutput,
            "problem: M0012.PTR ends in a partial record of 3 bytes after 3 whole records: every "
            "run stops with 100 at 0003:01D8 (reading the pointer file)\n"
            "  fix: truncate -s 474 " +
                path("M0012.PTR") +
                "\n"
                "  or:  cp -p " +
                path("M0012.BKT") + " " + path("M0012.PTR") +
                "   # the records before the last run\n"
                "conference 12: a run would not succeed (1 problem)\n"
                "problem: M0077.PTR is read-only: every run is refused with status 2\n"
                "  fix: chmod u+w " +
                path("m0077.ptr") +
                "\n"
                "conference 77: a run would not succeed (1 problem)\n"
                "problem: M0100.TGL is read-only: every run stops with 005 at 0003:0129 "
                "(creating the work file)\n"
                "  fix: rm -f " +
                path("M0100.TGL") +
                "   # an earlier run left it\n"
                "conference 100: a run would not succeed (1 problem)\n"
                "problem: M0345.BKT is read-only: every run warns, then stops with 005 at "
                "0004:00B5 (giving the old records the backup name)\n"
                "  fix: chmod u+w " +
                path("M0345.BKT") +
                "\n"
                "conference 345: a run would not succeed (1 problem)\n"
                "problem: M9999.PTR is not there: every run is refused with status 2 (the "
                "records before the last run are in M9999.BKT)\n"
                "  fix: cp -p " +
                path("M9999.BKT") + " " + path("M9999.PTR") +
                "\n"
                "conference 9999: a run would not succeed (1 problem)\n"
                "board " +
                mwork.string() +
                ": 5 conferences, a run would not succeed on 5 (12, 77, 100, 345, 9999)\n");
  EXPECT_EQ(Snapshot(mwork), before) << "the check changed the files";

  // The fixes, pasted into a shell as they stand.
  std::vector<std::string> fixes = LinesAfter(check.standardOutput, "  fix: ");
  ASSERT_EQ(fixes.size(), 5U);
  std::string script;
  for (const std::string& fix : fixes) {
    script += fix + "\n";
  }
  WriteFile(dir.path() / "fixes.sh", script);
  BinaryRun pasted = RunBinary("/bin/sh", {"-e", (dir.path() / "fixes.sh").string()});
  EXPECT_EQ(pasted.status, 0) << pasted.console;
  EXPECT_EQ(pasted.console, "");

  check = RunBinary(ZapmarkListBinaryPath(), {"--check", board.string()});
  EXPECT_EQ(check.status, 0) << check.standardOutput;
  EXPECT_EQ(LinesAfter(check.standardOutput, "problem: "), std::vector<std::string>{});
  EXPECT_TRUE(check.standardOutput.ends_with("board " + mwork.string() +
                                             ": 5 conferences, every run would succeed\n"))
      << check.standardOutput;

  // And so it is. zapmark's /D: takes no blank, so it runs from inside the board directory.
  for (const char* conference : {"12", "77", "100", "345", "9999"}) {
    SCOPED_TRACE(conference);
    BinaryRun run =
        RunZapmarkBinary({"/D:.", std::string("/C:") + conference, "/M:0", "/F:P", "/S:2"},
                         {.workingDirectory = board});
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(run.status, 0) << run.console;
  }
}

// A fix never contradicts another, nor what the check says next: a conference without its
// pointer file is told where its records are, a work file that holds the only copy is never
// to be removed, and no note about the next run's backup follows. Once the fixes are pasted,
// a run would succeed.
TEST(BoardCheckTest, AMissingPointerFileIsToldWhereItsRecordsAre) {
  TempDir dir;
  fs::create_directories(dir.path() / "bbs" / "MWORK");
  const fs::path mwork = fs::canonical(dir.path() / "bbs" / "MWORK");
  const std::string records = MakeRecords({1, 2});
  const std::string backup = Quoted(mwork / "M0012.BKT");
  const std::string pointer = Quoted(mwork / "M0012.PTR");
  const std::string work = Quoted(mwork / "M0012.TGL");
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool readOnlyWork;
    std::string shows;
  };
  const std::string missing = "problem: M0012.PTR is not there: every run is refused with status 2";
  const std::string inBackup = " (the records before the last run are in M0012.BKT)\n";
  const std::string inWork = " (the last run's records are in M0012.TGL)\n";
  const std::string oneProblem = "conference 12: a run would not succeed (1 problem)\n";
  const Case cases[] = {
      {"only the backup",
       {"M0012.BKT"},
       false,
       missing + inBackup + "  fix: cp -p " + backup + " " + pointer + "\n" + oneProblem},
      {"the backup and a work file that a run could not publish",
       {"M0012.BKT", "M0012.TGL"},
       false,
       missing + inBackup + "  fix: cp -p " + backup + " " + pointer + "\n  or:  mv " + work + " " +
           pointer + "   # keeps the last run's change\n" + oneProblem},
      {"the backup and a read-only work file",
       {"M0012.BKT", "M0012.TGL"},
       true,
       missing + inBackup + "  fix: cp -p " + backup + " " + pointer +
           "\n"
           "problem: M0012.TGL is read-only: every run stops with 005 at 0003:0129 (creating the "
           "work file)\n  fix: rm -f " +
           work + "   # an earlier run left it\n" +
           "conference 12: a run would not succeed (2 problems)\n"},
      {"only the work file",
       {"M0012.TGL"},
       false,
       missing + inWork + "  fix: mv " + work + " " + pointer + "\n" + oneProblem},
      {"only a read-only work file",
       {"M0012.TGL"},
       true,
       missing + inWork + "  fix: mv " + work + " " + pointer + " && chmod u+w " + pointer + "\n" +
           oneProblem},
      {"nothing",
       {},
       false,
       missing +
           ", and there is no M0012.BKT to take its place\n  fix: put the conference's "
           "pointer file back as " +
           mwork.string() + "/M0012.PTR, or run on another conference\n" + oneProblem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : ListDirectory(mwork)) {
      fs::remove(mwork / name);
    }
    for (const std::string& name : c.files) {
      WriteFile(mwork / name, records);
    }
    if (c.readOnlyWork) {
      ASSERT_EQ(::chmod((mwork / "M0012.TGL").c_str(), 0444), 0);
    }
    const std::vector<std::string> check = {ZapmarkListBinaryPath(), "--check",
                                            (dir.path() / "bbs").string(), "12"};
    BinaryRun checked = RunBinary(check[0], {check.begin() + 1, check.end()});
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.standardOutput, c.shows);
    if (c.files.empty()) {
      continue;
    }
    std::string script;
    for (const std::string& fix : LinesAfter(checked.standardOutput, "  fix: ")) {
      script += fix + "\n";
    }
    BinaryRun pasted = RunBinary("/bin/sh", {"-ec", script});
    EXPECT_EQ(pasted.status, 0) << pasted.console;
    EXPECT_EQ(ReadFile(mwork / "M0012.PTR"), records);
    checked = RunBinary(check[0], {check.begin() + 1, check.end()});
    EXPECT_EQ(checked.status, 0) << checked.standardOutput;
  }
}

// A board with no conference, or no MWORK, is no board a run could work on.
TEST(BoardCheckTest, ABoardWithoutConferencesDoesNotPass) {
  TempDir dir;
  fs::create_directories(dir.path() / "bbs" / "mwork");
  WriteFile(dir.path() / "bbs" / "mwork" / "M12.PTR", "");
  const std::string mwork = fs::canonical(dir.path() / "bbs" / "mwork").string();
  BinaryRun check = RunBinary(ZapmarkListBinaryPath(), {"--check", (dir.path() / "bbs").string()});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.standardOutput,
            "board " + mwork + ": 0 conferences, no pointer file (Mnnnn.PTR) to run on\n");
  check = RunBinary(ZapmarkListBinaryPath(), {"--check", (dir.path() / "none").string()});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.standardOutput,
            "problem: the directory " + (dir.path() / "none").string() +
                "/MWORK cannot be opened: every run is refused with status 2\n"
                "  fix: give the board's main directory, the one that holds MWORK\n"
                "board " +
                (dir.path() / "none").string() + ": no conference can be checked\n");
}

// ## For scripts and monitoring, --csv and --json give the listing and the check of one
// ## conference or of a whole board: one CSV row a record or a finding, each led by its
// ## conference on a board; one JSON object a conference; the statuses those of the text.
TEST(BoardCheckTest, ScriptsGetCsvAndJsonForAConferenceOrABoard) {
  TempDir dir;
  const fs::path mwork = dir.path() / "bbs" / "MWORK";
  fs::create_directories(mwork);
  WriteFile(mwork / "M0012.PTR", MakeRecords({1, 2}));
  WriteFile(mwork / "M0012.BKT", MakeRecords({1, 2}));
  WriteFile(mwork / "M0003.PTR", MakeRecords({5}) + "x,\"");
  const std::string board = (dir.path() / "bbs").string();
  const std::string three = fs::canonical(mwork).string() + "/M0003.PTR";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string output;
  };
  const std::string partial =
      "M0003.PTR ends in a partial record of 3 bytes after 1 whole record: every run stops with "
      "100 at 0003:01D8 (reading the pointer file)";
  const std::string note =
      "there is no M0003.BKT yet: the next run warns that it found none and ends with status 6";
  const Case cases[] = {
      {{"--csv", board},
       1,
       "conference,record,message,P,E,D,R,N\n3,1,5,-23144,29028,-16462,-9780,-3098\n"
       "12,1,1,-23144,29028,-16462,-9780,-3098\n12,2,2,1785,-11579,8211,14893,21575\n"},
      {{"--json", board},
       1,
       "{\"conference\":3,\"records\":1,\"set\":{\"P\":1,\"E\":1,\"D\":1,\"R\":1,\"N\":1},"
       "\"partial_bytes\":3}\n"
       "{\"conference\":12,\"records\":2,\"set\":{\"P\":2,\"E\":2,\"D\":2,\"R\":2,\"N\":2}}\n"},
      {{"--json", board, "12"},
       0,
       "{\"conference\":12,\"records\":2,\"set\":{\"P\":2,\"E\":2,\"D\":2,\"R\":2,\"N\":2}}\n"},
      {{"--check", "--csv", board, "12"},
       0,
       "conference,kind,text,fix,or\n12,result,a run would succeed,,\n"},
      {{"--check", "--csv", board},
       1,
       "conference,kind,text,fix,or\n3,problem," + partial + ",truncate -s 158 '" + three +
           "',\n3,note," + note +
           ",,\n3,result,a run would not succeed (1 problem),,\n"
           "12,result,a run would succeed,,\n"
           "board,result,\"2 conferences, a run would not succeed on 1 (3)\",,\n"},
      {{"--check", "--json", board},
       1,
       "{\"conference\":3,\"run_would_succeed\":false,\"status\":1,\"problems\":[{\"text\":\"" +
           partial + "\",\"fix\":\"truncate -s 158 '" + three + "'\"}],\"notes\":[\"" + note +
           "\"]}\n{\"conference\":12,\"run_would_succeed\":true,\"status\":0,\"problems\":[],"
           "\"notes\":[]}\n"},
      {{"--strict", "--check", "--json", board, "12"},
       0,
       "{\"conference\":12,\"run_would_succeed\":true,\"status\":0,\"problems\":[],\"notes\":[]}"
       "\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& argument : c.arguments) {
      shown += argument + " ";
    }
    SCOPED_TRACE(shown);
    BinaryRun run = RunBinary(ZapmarkListBinaryPath(), c.arguments);
    EXPECT_EQ(run.status, c.status) << run.console;
    EXPECT_EQ(run.standardOutput, c.output);
  }
  BinaryRun both = RunBinary(ZapmarkListBinaryPath(), {"--csv", "--json", board});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.standardOutput, "");
}

// ## --strict --check over a board says what its conferences say: a conference where only
// ## notes stand would succeed, and the board's line says so, with the notes that end it 1.
TEST(BoardCheckTest, StrictBoardLineAgreesWithItsConferences) {
  TempDir dir;
  const fs::path mwork = dir.path() / "bbs" / "MWORK";
  fs::create_directories(mwork);
  WriteFile(mwork / "M0012.PTR", MakeRecords({1, 2}));
  WriteFile(mwork / "M0012.BKT", MakeRecords({1, 2}));
  WriteFile(mwork / "M0014.PTR", MakeRecords({1, 2}));
  const std::string board = (dir.path() / "bbs").string();
  BinaryRun run = RunBinary(ZapmarkListBinaryPath(), {"--strict", "--check", board});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.standardOutput,
            "conference 12: a run would succeed\n"
            "note: there is no M0014.BKT yet: the next run warns that it found none and ends "
            "with status 6\n"
            "conference 14: a run would succeed\n"
            "--strict: 1 note: status 1\n"
            "board " +
                fs::canonical(mwork).string() +
                ": 2 conferences, every run would succeed; --strict: notes on 1 (14): status 1\n");
  run = RunBinary(ZapmarkListBinaryPath(), {"--check", board});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.standardOutput.find(": 2 conferences, every run would succeed\n"),
            std::string::npos)
      << run.standardOutput;
}

// A process of its own holds the pointer file open for writing, or mapped writable with its
// descriptor closed, until the test kills it.
class Writer {
 public:
  Writer(const fs::path& file, bool mapped) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(file.c_str(), mapped ? O_RDWR : O_WRONLY);
      if (mapped) {
        void* map = ::mmap(nullptr, kRecord, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED) {
          ::_exit(1);
        }
      }
      if (::write(ready[1], "r", 1) != 1) {
        ::_exit(1);
      }
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // "zapmark_e2e_tes, process 4242": the name the kernel keeps for it, and its process.
  std::string Named() const {
    std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name + ", process " + std::to_string(pid_);
  }

 private:
  pid_t pid_ = -1;
};

TEST(BoardCheckTest, AnOpenWriterIsNamedByItsProcess) {
  TempDir dir;
  Board board(dir.path());
  WriteFile(board.mwork / "M0012.PTR", MakeRecords({1, 2}));
  WriteFile(board.mwork / "M0012.BKT", MakeRecords({1, 2}));
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped writable" : "open for writing");
    Writer writer(board.mwork / "M0012.PTR", mapped);
    BinaryRun check =
        RunBinary(ZapmarkListBinaryPath(), {"--check", board.directory.string(), "12"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.standardOutput,
              "problem: another program (" + writer.Named() +
                  ") has M0012.PTR open for writing: a run waits up to 30 seconds, then ends "
                  "with status 9\n"
                  "  fix: let it close the file, then run\n"
                  "conference 12: a run would not succeed (1 problem)\n");
  }
}

}  // namespace
