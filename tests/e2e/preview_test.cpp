// End to end: zapmark-list --preview beside zapmark on the same files, line by line. For every
// refusal, every stop before the first write, every wait and every lenient reading, the
// preview ends with zapmark's status, shows zapmark's own error, stop and report lines, changes
// no file (bytes and modes compared) and never waits; --strict makes each lenient line
// non-zero and leaves a clean line 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "host/native.h"
#include "support/fake_terminal.h"
#include "support/faulty_files.h"
#include "support/in_process.h"
#include "support/manual_clock.h"
#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string kThree = MakeRecords({1, 345, 7});

// What holds the conference while both programs run.
enum class Hold {
  kNone,
  kZapmarkRun,       // a zapmark run, stopped just before it creates its work file
  kWidenedLockFile,  // the same, and then the runs' lock file opened to everyone (chmod 0644)
  kAnotherProgram,   // flock(1) holds the lock a run takes, on the runs' lock file
  kSharedLock,       // this test holds the pointer file itself shared, as any reader may
  kOpenWriter,       // this test has the pointer file open for writing, as a board node would
};

struct Row {
  const char* name;
  std::vector<std::string> line;  // zapmark's parameters, run in the test directory
  std::function<void(const fs::path& mwork)> files;
  int status;                      // zapmark's, and the preview's
  bool lenient;                    // --strict turns a 0 or 6 into 10
  std::vector<std::string> shows;  // in the preview's output
  Hold hold = Hold::kNone;
};

// A row is named by its name alone, in test names and messages.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

void WithBackup(const fs::path& mwork) {
  WriteFile(mwork / "M0012.PTR", kThree);
  WriteFile(mwork / "M0012.BKT", kThree);
}
void NoBackup(const fs::path& mwork) {
  WriteFile(mwork / "M0012.PTR", kThree);
}

std::vector<std::string> Line(std::vector<std::string> switches) {
  switches.insert(switches.begin(), "/D:bbs");
  return switches;
}

const Row kRows[] = {
    // Clean lines.
    {"a clean line",
     Line({"/C:12", "/M:0", "/F:P", "/S:1"}),
     WithBackup,
     0,
     false,
     {"  /M:0: every message\n", "zapmark would change 3 records:\n",
      "zapmark would end with status 0\n"}},
    {"a clean line without a backup yet",
     Line({"/C:12", "/M:0", "/F:P", "/S:1"}),
     NoBackup,
     6,
     false,
     {"zapmark would warn, since there is no old backup to delete: Warning: Backup file not "
      "found.\n"}},
    {"one message in hexadecimal",
     Line({"/C:$C", "/M:$159", "/F:d", "/S:1"}),
     WithBackup,
     0,
     false,
     {"  /C:$C: conference 12\n  /M:$159: message 345\n", "zapmark would change 1 record:\n"}},
    {"a backup a killed run left set aside",
     Line({"/C:12", "/M:0", "/F:P", "/S:1"}),
     [](const fs::path& mwork) {
       WriteFile(mwork / "M0012.PTR", kThree);
       WriteFile(mwork / "M0012.OBK", kThree);
     },
     0,
     false,
     {"zapmark would report:\n  ZAPMARK operations done.\n  The P message flag in conference 12 "
      "are "
      "now set to ON\n  Thank you for using ZAPMARK.\nzapmark would end with status 0\n"}},
    // Lenient readings: zapmark carries them out.
    {"a letter in the message number",
     Line({"/C:12", "/M:4x", "/F:P", "/S:1"}),
     WithBackup,
     0,
     true,
     {"  /M:4X is not a number: every message\n"}},
    {"a message number beyond 32 bits",
     Line({"/C:12", "/M:99999999999", "/F:P", "/S:1"}),
     WithBackup,
     0,
     true,
     {"  /M:99999999999 is beyond 32 bits: every message\n"}},
    {"a word for every message",
     Line({"/C:12", "/M:ALL", "/F:P", "/S:1"}),
     WithBackup,
     0,
     true,
     {"  /M:ALL is not a number: every message\n"}},
    {"an empty message number",
     Line({"/C:12", "/M:", "/F:P", "/S:1"}),
     WithBackup,
     0,
     true,
     {"  /M: is empty: every message\n"}},
    {"a word for the status",
     Line({"/C:12", "/M:0", "/F:P", "/S:ON"}),
     WithBackup,
     0,
     true,
     {"  /S:ON is not a number: off\n"}},
    {"a letter in the status",
     Line({"/C:12", "/M:0", "/F:P", "/S:1x"}),
     WithBackup,
     0,
     true,
     {"  /S:1X is not a number: off\n"}},
    {"a fraction for the conference",
     Line({"/C:12.5", "/M:0", "/F:P", "/S:1"}),
     [](const fs::path& mwork) {
       WriteFile(mwork / "M0000.PTR", kThree);
       WriteFile(mwork / "M0000.BKT", kThree);
     },
     0,
     true,
     {"  /C:12.5 is not a number: conference 0\n"}},
    {"a flag word",
     Line({"/C:12", "/M:0", "/F:PRIVATE", "/S:2"}),
     WithBackup,
     0,
     true,
     {"  /F:PRIVATE: the P (private) flag (only its first letter counts)\n"}},
    {"a mistyped /S:",
     Line({"/C:12", "/M:345", "/F:D", "/X:1"}),
     WithBackup,
     0,
     true,
     {"  no /S: switch: off\n", "  /X:1: ignored: it starts with no switch zapmark knows\n"}},
    {"a second /M:",
     Line({"/C:12", "/M:345", "/F:E", "/M:6"}),
     WithBackup,
     0,
     true,
     {"  /M:345: message 345\n", "  /M:6: ignored: only the first /M: counts\n"}},
    // Refusals of the line.
    {"no parameters", {}, WithBackup, 3, false, {"zapmark would refuse the line:\n"}},
    {"four parameters",
     Line({"/C:12", "/M:0", "/F:P"}),
     WithBackup,
     3,
     false,
     {"  Error: Invalid number of parameters - 4\n"}},
    {"the message refused",
     Line({"/C:12", "/M:-5", "/F:P", "/S:1"}),
     WithBackup,
     7,
     false,
     {"  Error: Invalid message number - -5\n"}},
    {"the conference refused",
     Line({"/C:10000", "/M:0", "/F:P", "/S:1"}),
     WithBackup,
     1,
     false,
     {"  Error: Invalid conference number - 10000\n"}},
    {"the status refused",
     Line({"/C:12", "/M:4x", "/F:P", "/S:3"}),
     WithBackup,
     5,
     true,
     {"  Error: Invalid status value - 3\n"}},
    {"the flag refused",
     Line({"/C:12", "/M:0", "/F:X", "/S:1"}),
     WithBackup,
     4,
     false,
     {"  Error: Invalid flag value - X\n"}},
    // Refusals of the conference.
    {"a path typed without /D:",
     {"bbs", "/C:12", "/M:0", "/F:P", "/S:1"},
     WithBackup,
     2,
     true,
     {"  no /D: switch: the main directory is the root\n",
      "  bbs: ignored: it starts with no switch zapmark knows\n",
      "zapmark would refuse the conference:\n"}},
    {"a conference without a pointer file",
     Line({"/C:13", "/M:0", "/F:P", "/S:1"}),
     WithBackup,
     2,
     false,
     {"zapmark would refuse the conference:\n"}},
    {"a pointer file that is a directory",
     Line({"/C:12", "/M:0", "/F:P", "/S:1"}),
     [](const fs::path& mwork) { fs::create_directory(mwork / "M0012.PTR"); },
     2,
     false,
     {"zapmark would refuse the conference:\n"}},
    {"a read-only pointer file",
     Line({"/C:12", "/M:0", "/F:P", "/S:1"}),
     [](const fs::path& mwork) {
       WithBackup(mwork);
       MakeReadOnly(mwork / "M0012.PTR");
     },
     2,
     false,
     {"zapmark would refuse the conference:\n"}},
    // Stops before the first write, and those the pass and the rotation would meet.
    {"a read-only work file in the way",
     Line({"/C:12", "/M:0", "/F:P", "/S:1"}),
     [](const fs::path& mwork) {
       WithBackup(mwork);
       WriteFile(mwork / "M0012.TGL", "left");
       MakeReadOnly(mwork / "M0012.TGL");
     },
     5,
     false,
     {"zapmark would stop creating the work file:\n"}},
    {"a directory in the work file's place",
     Line({"/C:12", "/M:0", "/F:P", "/S:1"}),
     [](const fs::path& mwork) {
       WithBackup(mwork);
       fs::create_directory(mwork / "M0012.TGL");
     },
     5,
     false,
     {"zapmark would stop creating the work file:\n"}},
    {"a partial record",
     Line({"/C:12", "/M:0", "/F:P", "/S:1"}),
     [](const fs::path& mwork) { WriteFile(mwork / "M0012.PTR", kThree.substr(0, 400)); },
     100,
     false,
     {"which ends in a partial record of 84 bytes:\n"}},
    // Two read blocks after the message: a preview that stopped reading at it would miss it.
    {"a partial record blocks after the message",
     Line({"/C:12", "/M:345", "/F:P", "/S:1"}),
     [](const fs::path& mwork) {
       std::vector<std::int32_t> numbers(13000, 1);
       numbers[1] = 345;
       WriteFile(mwork / "M0012.PTR", MakeRecords(numbers) + std::string(84, 'x'));
     },
     100,
     false,
     {"which ends in a partial record of 84 bytes:\n"}},
    {"no record carries the message",
     Line({"/C:12", "/M:999", "/F:P", "/S:1"}),
     WithBackup,
     8,
     false,
     {"zapmark would find no record that carries message 999:\n"}},
    {"a read-only backup",
     Line({"/C:12", "/M:0", "/F:P", "/S:1"}),
     [](const fs::path& mwork) {
       WithBackup(mwork);
       MakeReadOnly(mwork / "M0012.BKT");
     },
     5,
     false,
     {"zapmark would then stop giving the old records the backup name:\n"}},
#ifndef _WIN32
    {"a link in the work file's place",
     Line({"/C:12", "/M:0", "/F:P", "/S:1"}),
     [](const fs::path& mwork) {
       WithBackup(mwork);
       fs::create_symlink("elsewhere", mwork / "M0012.TGL");
     },
     5,
     false,
     {"zapmark would stop creating the work file:\n"}},
    {"a work name a killed run left as the pointer file's second name",
     Line({"/C:12", "/M:0", "/F:P", "/S:1"}),
     [](const fs::path& mwork) {
       WithBackup(mwork);
       fs::create_hard_link(mwork / "M0012.PTR", mwork / "M0012.TGL");
     },
     0,
     false,
     {"zapmark would change 3 records:\n",
      "zapmark would report:\n  ZAPMARK operations done.\n  The P message flag in conference 12 "
      "are now set to ON\n  Thank you for using ZAPMARK.\nzapmark would end with status 0\n"}},
    // Waits: zapmark waits 30 seconds and ends 9; the preview says so at once.
    {"a conference a zapmark run holds",
     Line({"/C:12", "/M:0", "/F:P", "/S:1"}),
     WithBackup,
     9,
     false,
     {"zapmark would wait up to 30 seconds: a zapmark run holds the conference (process "},
     Hold::kZapmarkRun},
    {"a conference another program holds",
     Line({"/C:12", "/M:0", "/F:P", "/S:1"}),
     WithBackup,
     9,
     false,
     {"zapmark would wait up to 30 seconds: another program holds the conference (flock, process ",
      "zapmark would show, if it stays so:\n  Conference 12 is in use; waiting up to 30 "
      "seconds.\n"},
     Hold::kAnotherProgram},
    // A lock file widened while a run holds it is replaced: the next run goes ahead at once,
    // and the run that holds the old one starts over before it publishes.
    {"a widened lock file a zapmark run holds",
     Line({"/C:12", "/M:0", "/F:P", "/S:1"}),
     WithBackup,
     0,
     false,
     {"zapmark would change 3 records:\n", "zapmark would end with status 0\n"},
     Hold::kWidenedLockFile},
    // A reader's lock on the pointer file holds no run off: only the runs' lock file does.
    {"a reader's shared lock on the pointer file",
     Line({"/C:12", "/M:0", "/F:P", "/S:1"}),
     WithBackup,
     0,
     false,
     {"zapmark would change 3 records:\n", "zapmark would end with status 0\n"},
     Hold::kSharedLock},
    {"a pointer file a board has open for writing",
     Line({"/C:12", "/M:0", "/F:P", "/S:1"}),
     WithBackup,
     9,
     false,
     {"zapmark would wait up to 30 seconds: another program has M0012.PTR open for writing (",
      "process " + std::to_string(::getpid()) + ")\n"},
     Hold::kOpenWriter},
#endif
};

#ifndef _WIN32
// Holds the conference for as long as it lives: a zapmark run in a child process named as the
// program is, stopped at its work file; flock(1) in a process group of its own; or this
// process's own lock or open for writing.
class Holder {
 public:
  Holder(Hold hold, const fs::path& pointer, const std::vector<std::string>& line) {
    if (hold == Hold::kZapmarkRun || hold == Hold::kWidenedLockFile) {
      int ready[2];
      EXPECT_EQ(::pipe(ready), 0);
      program_ = ::fork();
      if (program_ == 0) {
        ::close(ready[0]);
        ::setpgid(0, 0);
        ::prctl(PR_SET_NAME, "zapmark");
        static_cast<void>(::chdir(pointer.parent_path().parent_path().parent_path().c_str()));
        host::NativeFileSystem real;
        FaultyFiles files(real);
        files.onCall = [&ready](FileOperation operation) {
          if (operation == FileOperation::kCreateLike) {
            static_cast<void>(::write(ready[1], "x", 1));
            ::pause();  // the conference stays held until the test ends the process
          }
        };
        RunInProcess(line, files);
        ::_exit(1);
      }
      ::close(ready[1]);
      char byte = 0;
      EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the run never reached its work file";
      ::close(ready[0]);
      if (hold == Hold::kWidenedLockFile) {
        EXPECT_EQ(::chmod(fs::path(pointer).replace_extension(".LCK").c_str(), 0644), 0);
      }
    } else if (hold == Hold::kAnotherProgram) {
      // The lock file as a run makes it, open to its owner alone, so that no run replaces it.
      const fs::path lockFile = fs::path(pointer).replace_extension(".LCK");
      ::close(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      int ready[2];
      EXPECT_EQ(::pipe(ready), 0);
      program_ = ::fork();
      if (program_ == 0) {
        ::setpgid(0, 0);
        ::dup2(ready[0], 0);  // flock's command ends when the test's end of the pipe closes
        ::close(ready[1]);
        ::execlp("flock", "flock", "--exclusive", "--close", lockFile.c_str(), "cat", nullptr);
        ::_exit(127);
      }
      ::close(ready[0]);
      feed_ = ready[1];
      // Until flock holds it.
      int probe = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
      for (int i = 0; i < 5000 && ::flock(probe, LOCK_EX | LOCK_NB) == 0; ++i) {
        ::flock(probe, LOCK_UN);
        ::usleep(1000);
      }
      ::close(probe);
    } else if (hold != Hold::kNone) {
      fd_ = ::open(pointer.c_str(), (hold == Hold::kOpenWriter ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
      EXPECT_GE(fd_, 0);
      if (hold == Hold::kSharedLock) {
        EXPECT_EQ(::flock(fd_, LOCK_SH | LOCK_NB), 0);
      }
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { LetGo(); }
  // Ends the hold: the holding process, or this process's lock or open.
  void LetGo() {
    if (program_ > 0) {
      if (feed_ >= 0) {
        ::close(feed_);
      }
      ::kill(-program_, SIGKILL);
      ::waitpid(program_, nullptr, 0);
      program_ = -1;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  pid_t program_ = -1;
  int feed_ = -1;
  int fd_ = -1;
};
#else
class Holder {
 public:
  Holder(Hold /*hold*/, const fs::path& /*pointer*/, const std::vector<std::string>& /*line*/) {}
  void LetGo() {}
};
#endif

// Every file of MWORK with its bytes and mode, the runs' lock file among them.
std::vector<std::string> Snapshot(const fs::path& mwork) {
  std::vector<std::string> files;
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(mwork)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    fs::path path = mwork / name;
    std::string bytes = fs::is_symlink(path)        ? "(link)"
                        : fs::is_regular_file(path) ? ReadFile(path)
                                                    : "(directory)";
    files.push_back(name + " " +
                    std::to_string(static_cast<int>(fs::symlink_status(path).permissions())) + " " +
                    bytes);
  }
  return files;
}

// The text with the host's line ends taken for "\n", and without bells.
std::string Lines(const std::string& written) {
  std::string lines;
  for (char c : written) {
    if (c != '\r' && c != '\a') {
      lines += c;
    }
  }
  return lines;
}

class PreviewBesideZapmark : public ::testing::TestWithParam<Row> {
 protected:
  // Runs the binary in the test directory; `seconds` says how long it took.
  BinaryRun Run(const std::string& binary, const std::vector<std::string>& arguments,
                double& seconds) {
    auto start = std::chrono::steady_clock::now();
    BinaryRun run = RunBinary(binary, arguments, {.workingDirectory = dir_.path()});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
  }

  TempDir dir_;
  Board board_{dir_.path()};
};

TEST_P(PreviewBesideZapmark, EndsAsZapmarkEndsWithoutWaitingOrChangingAFile) {
  const Row& row = GetParam();
  row.files(board_.mwork);
  Holder holder(row.hold, board_.mwork / "M0012.PTR", row.line);
  std::vector<std::string> held = Snapshot(board_.mwork);  // with what the holder made

  std::vector<std::string> preview = {"--preview"};
  preview.insert(preview.end(), row.line.begin(), row.line.end());
  double seconds = 0;
  BinaryRun previewed = Run(ZapmarkListBinaryPath(), preview, seconds);
  std::string shown = Lines(previewed.standardOutput);
  EXPECT_EQ(previewed.status, row.status) << shown;
  EXPECT_EQ(previewed.console, "");
  EXPECT_LT(seconds, 5.0) << "the preview waited";
  // One voice: after the readings, every line that is not zapmark's own (indented) says what
  // zapmark would do.
  std::size_t outcome = shown.find("\nzapmark would ");
  for (std::size_t at = outcome; at != std::string::npos && at + 1 < shown.size();
       at = shown.find('\n', at + 1)) {
    EXPECT_TRUE(shown.compare(at + 1, 2, "  ") == 0 ||
                shown.compare(at + 1, 14, "zapmark would ") == 0)
        << "not in zapmark's voice: " << shown.substr(at + 1, shown.find('\n', at + 1) - at - 1);
  }
  for (const std::string& part : row.shows) {
    EXPECT_NE(shown.find(part), std::string::npos) << "missing: " << part << "\nin:\n" << shown;
  }
  EXPECT_NE(shown.find("zapmark would end with status " + std::to_string(row.status)),
            std::string::npos)
      << shown;
  EXPECT_EQ(Snapshot(board_.mwork), held) << "the preview changed a file";

  preview.insert(preview.begin(), "--strict");
  BinaryRun strict = Run(ZapmarkListBinaryPath(), preview, seconds);
  const bool done = row.status == 0 || row.status == 6;
  EXPECT_EQ(strict.status, row.lenient && done ? 10 : row.status) << Lines(strict.standardOutput);
  EXPECT_EQ(Snapshot(board_.mwork), held) << "the strict preview changed a file";

  // Where zapmark waits out its 30 seconds, it runs in this process on a clock of the test's
  // own, over the same files and with the same hold, so the wait runs its whole course at once:
  // `seconds` is then the clock's.
  BinaryRun zapped;
  if (row.hold != Hold::kNone && row.hold != Hold::kSharedLock) {
    std::vector<std::string> line = row.line;
    for (std::string& word : line) {
      if (word == "/D:bbs") {
        word = "/D:" + board_.directory.string();
      }
    }
    host::NativeFileSystem real;
    ManualClock clock;
    FakeTerminal terminal;
    const std::int64_t start = clock.now;
    InProcessRun run = RunInProcess(line, real, clock, terminal);
    seconds = static_cast<double>(clock.now - start) / 1000.0;
    zapped = {.status = run.status, .standardOutput = run.standardOutput, .console = run.console};
  } else {
    zapped = Run(ZapmarkBinaryPath(), row.line, seconds);
  }
  holder.LetGo();
  EXPECT_EQ(zapped.status, row.status) << Lines(zapped.console);
  if (row.hold != Hold::kNone && row.hold != Hold::kSharedLock &&
      row.hold != Hold::kWidenedLockFile) {
    EXPECT_GE(seconds, 29.0) << "zapmark did not wait: the row holds nothing";
  } else {
    EXPECT_LT(seconds, 5.0);
  }
  // zapmark's own error, warning, stop and report lines, as the preview showed them.
  std::string said = Lines(zapped.console) + Lines(zapped.standardOutput);
  for (std::size_t at = 0; at < said.size();) {
    std::size_t end = said.find('\n', at);
    end = end == std::string::npos ? said.size() : end;
    std::string line = said.substr(at, end - at);
    if (line.starts_with("Error:") || line.starts_with("Runtime error") ||
        line.starts_with("Warning:") || line.starts_with("The ") ||
        line == "ZAPMARK operations done." || line == "Thank you for using ZAPMARK.") {
      EXPECT_NE(shown.find(line + "\n"), std::string::npos)
          << "zapmark said \"" << line << "\"; the preview:\n"
          << shown;
    }
    at = end + 1;
  }
  // The stop report byte for byte, CR LF included.
  if (!zapped.standardOutput.empty()) {
    EXPECT_NE(previewed.standardOutput.find("\n  " + zapped.standardOutput), std::string::npos)
        << "zapmark's stop report, as written, is not in the preview:\n"
        << previewed.standardOutput;
  }
  // A run that changes no record leaves what the preview says it would, and nothing else.
  if (!done) {
    std::string ending = shown.substr(shown.find("zapmark would end with status "));
    ending.resize(ending.find('\n'));
    std::vector<std::string> after = Snapshot(board_.mwork);
    std::string left;
    for (const std::string& file : after) {
      if (std::find(held.begin(), held.end(), file) == held.end()) {
        left += file.substr(0, file.find(' ')) + " ";
      }
    }
    EXPECT_EQ(ending.find(", changing nothing") != std::string::npos, left.empty())
        << ending << "\nzapmark left: " << left;
    for (const char* name : {"M0012.TGL", "M0012.LCK"}) {
      EXPECT_EQ(ending.find(name) != std::string::npos, left.find(name) != std::string::npos)
          << name << " in: " << ending << "\nzapmark left: " << left;
    }
    EXPECT_EQ(left.find_first_not_of(" M0012.TGLCK"), std::string::npos)
        << "zapmark left more than its work file and lock file: " << left;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryLine, PreviewBesideZapmark, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                           std::string name;
                           for (const char* c = row.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c)) != 0) {
                               name += *c;
                             }
                           }
                           return name;
                         });

// --strict goes before --preview, or with --check, where a note ends it with 1 as a problem
// does; a listing has nothing to be strict about.
TEST(PreviewStrict, GoesWithPreviewOrCheckOnly) {
  TempDir dir;
  Board board(dir.path());
  NoBackup(board.mwork);
  std::string directory = board.directory.string();
  BinaryRun run = RunBinary(ZapmarkListBinaryPath(), {"--check", directory, "12"});
  EXPECT_EQ(run.status, 0) << run.standardOutput;
  run = RunBinary(ZapmarkListBinaryPath(), {"--check", "--strict", directory, "12"});
  EXPECT_EQ(run.status, 1) << run.standardOutput;
  EXPECT_NE(Lines(run.standardOutput).find("--strict: 1 note: status 1\n"), std::string::npos)
      << run.standardOutput;
  run = RunBinary(ZapmarkListBinaryPath(), {"--strict", directory, "12"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(Lines(run.console),
            "zapmark-list: option '--strict' goes with --check or --preview\n"
            "Try 'zapmark-list --help' for more information.\n");
}

}  // namespace
