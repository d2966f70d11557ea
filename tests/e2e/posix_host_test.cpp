// End to end on a POSIX host only: what needs signals, file modes and owners, symbolic links,
// FIFOs and devices, a file-size limit, or a directory named like a drive.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/conference_test.h"
#include "host/native.h"
#include "host/notes.h"
#include "support/conference_holder.h"
#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// ## The note a run leaves in the conference's lock file: written through the held lock,
// ## read by the file's name (never through a symbolic link), cut to a shorter note, taken
// ## away by an empty one; and carried into the new lock file that replaces one whose mode was
// ## widened, so that the runs after it still find it.
TEST(PosixHostTest, ANoteInTheLockFileIsReadByNameTakenAwayAndKeptWhenTheFileIsReplaced) {
  TempDir dir;
  WriteFile(dir / "M0012.PTR", "records");
  ASSERT_EQ(::chmod((dir / "M0012.PTR").c_str(), 0644), 0);
  host::NativeFileSystem files;
  host::Notes* notes = files.Can().notes;
  ASSERT_NE(notes, nullptr) << "the host keeps no note";
  host::Directory in;
  ASSERT_EQ(files.OpenDirectory(dir.path().string(), in), host::kDone);
  host::File pointer;
  ASSERT_EQ(files.Open(in, "M0012.PTR", 1, host::Access::kForReading, pointer), host::kDone);
  host::Lock lock;
  bool taken = false;
  ASSERT_EQ(files.LockConference(in, "M0012.LCK", pointer, lock, taken), host::kDone);
  ASSERT_TRUE(taken);
  EXPECT_EQ(notes->NoteIn(in, "M0012.LCK"), "");
  EXPECT_EQ(notes->NoteIn(in, "M0099.LCK"), "") << "no lock file";

  ASSERT_EQ(notes->LeaveNote(lock, "the first note\r\n"), host::kDone);
  EXPECT_EQ(ReadFile(dir / "M0012.LCK"), "the first note\r\n");
  EXPECT_EQ(notes->NoteIn(in, "M0012.LCK"), "the first note\r\n");
  fs::create_symlink(dir / "M0012.LCK", dir / "M0013.LCK");
  EXPECT_EQ(notes->NoteIn(in, "M0013.LCK"), "") << "read through a symbolic link";
  ASSERT_EQ(notes->LeaveNote(lock, "short"), host::kDone);
  EXPECT_EQ(ReadFile(dir / "M0012.LCK"), "short");
  ASSERT_EQ(notes->LeaveNote(lock, ""), host::kDone);
  EXPECT_EQ(ReadFile(dir / "M0012.LCK"), "");
  EXPECT_EQ(notes->NoteIn(in, "M0012.LCK"), "");

  // A note in a lock file whose mode was widened, which the next lock replaces.
  ASSERT_EQ(notes->LeaveNote(lock, "kept\r\n"), host::kDone);
  files.Unlock(lock);
  struct stat before {};
  ASSERT_EQ(::stat((dir / "M0012.LCK").c_str(), &before), 0);
  ASSERT_EQ(::chmod((dir / "M0012.LCK").c_str(), 0666), 0);
  ASSERT_EQ(files.LockConference(in, "M0012.LCK", pointer, lock, taken), host::kDone);
  ASSERT_TRUE(taken);
  struct stat after {};
  ASSERT_EQ(::stat((dir / "M0012.LCK").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the widened lock file was not replaced";
  EXPECT_EQ(after.st_mode & 07777, 0600U);
  EXPECT_EQ(ReadFile(dir / "M0012.LCK"), "kept\r\n") << "the note was lost with the file";
  EXPECT_EQ(notes->NoteIn(in, "M0012.LCK"), "kept\r\n");
  files.Unlock(lock);
  static_cast<void>(files.Close(pointer));
  files.CloseDirectory(in);
}

// A break that is already pending when the run starts ends it after the first statement.
// ## A lock held by a process of this program is told from one held by another program: no
// ## lock, a lock of this program's, one of another program's (flock(1)), and one of another
// ## program file under this program's name, as a run of another install or build would be,
// ## which counts as this program's.
TEST(PosixHostTest, ALockOfAnotherProgramIsToldFromOneOfThisProgram) {
  TempDir dir;
  fs::path locked = dir / "M0012.LCK";
  WriteFile(locked, "");
  host::NativeFileSystem files;
  host::OtherPrograms* others = files.Can().otherPrograms;
  ASSERT_NE(others, nullptr);
  host::Directory in;
  ASSERT_EQ(files.OpenDirectory(dir.path().string(), in), host::kDone);
  host::File file;
  ASSERT_EQ(files.Open(in, "M0012.LCK", 1, host::Access::kForReading, file), host::kDone);
  EXPECT_FALSE(others->LockedByOtherProgramsAlone(file)) << "no lock at all";

  // flock(1) under this program's name, as the kernel keeps it.
  std::string ownName;
  std::getline(std::ifstream("/proc/self/comm"), ownName);
  ASSERT_FALSE(ownName.empty());
  // The kernel names a process after the name it was started by: a link of that name to
  // flock(1), kept in /tmp, since the volume under test may hold no links.
  char linkDirectory[] = "/tmp/zapmark-name-XXXXXX";
  ASSERT_NE(::mkdtemp(linkDirectory), nullptr);
  fs::path namedLikeThis = fs::path(linkDirectory) / ownName;
  fs::create_symlink("/usr/bin/flock", namedLikeThis);

  // Held until the pipe closes, by a child of this program's or by flock(1) from `program`.
  auto holdBy = [&](const char* program, int& release) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
      ::alarm(20);
      ::close(ends[1]);
      ::close(ready[0]);
      ::dup2(ends[0], STDIN_FILENO);
      if (program != nullptr) {
        ::dup2(ready[1], 3);  // where the command tells that the lock is held
        ::execl(program, "flock", "-x", locked.c_str(), "sh", "-c", "echo >&3; cat",
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      int fd = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
      char held = '\n';
      bool ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::write(ready[1], &held, 1) == 1;
      char end = 0;
      while (ok && ::read(STDIN_FILENO, &end, 1) > 0) {
      }
      ::_exit(ok ? 0 : 1);
    }
    ::close(ends[0]);
    ::close(ready[1]);
    release = ends[1];
    return std::pair(holder, ready[0]);
  };
  struct Holder {
    const char* what;
    const char* program;  // none: a child of this program's
    bool otherProgram;
  };
  const Holder holders[] = {
      {"a process of this program", nullptr, false},
      {"flock(1)", "/usr/bin/flock", true},
      {"flock(1) under this program's name", namedLikeThis.c_str(), false},
  };
  for (const Holder& h : holders) {
    SCOPED_TRACE(h.what);
    int release = -1;
    auto [holder, ready] = holdBy(h.program, release);
    ASSERT_GT(holder, 0);
    char held = 0;
    ASSERT_EQ(::read(ready, &held, 1), 1) << "the lock was never taken";
    EXPECT_EQ(others->LockedByOtherProgramsAlone(file), h.otherProgram);
    ::close(release);
    ::close(ready);
    int ended = 0;
    ::waitpid(holder, &ended, 0);
  }
  fs::remove_all(linkDirectory);
  static_cast<void>(files.Close(file));
  files.CloseDirectory(in);
}

TEST(PosixHostTest, AUserBreakShowsCaretCAndEndsWith255) {
  TempDir dir;
  Board board(dir.path());
  std::string records = MakeRecords({1, 2});
  WriteFile(board.mwork / "M0012.PTR", records);
  BinaryRun run = RunZapmarkBinary({"/D:bbs", "/C:12", "/M:0", "/F:P", "/S:1"},
                                   {.workingDirectory = dir.path(), .breakPending = true});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.console, "\r\n^C\r\n");
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(ReadFile(board.mwork / "M0012.PTR"), records);
  EXPECT_EQ(ListDirectory(board.mwork), std::vector<std::string>{"M0012.PTR"});
}

// A pointer file that is a symbolic link to a file within the board's own tree (another
// folder of the board's, as some boards keep their conferences) is run at once as the file it
// leads to: the new records take the pointer name, and the records before the run stay
// whole in the file the link leads to, which the backup now names.
TEST_F(ConferenceTest, APointerFileLinkedWithinTheBoardIsRunAtOnce) {
  const std::string records = MakeRecords({1, 2, 3});
  const fs::path kept = board_.directory / "CONF" / "M0012.PTR";
  fs::create_directory(kept.parent_path());
  WriteFile(kept, records);
  fs::create_symlink("../CONF/M0012.PTR", File("M0012.PTR"));
  auto start = std::chrono::steady_clock::now();
  BinaryRun run =
      RunZapmarkBinary(Switches("P", 1), {.workingDirectory = dir_.path(), .timeLimitSeconds = 60});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 6);
  EXPECT_EQ(run.console, Completed("The P message flag in conference 12 are now set to ON", true));
  EXPECT_LT(took, std::chrono::seconds(5)) << "the run waited for a conference nobody holds";
  std::string expected = records;
  for (std::size_t i = 0; i < 3; ++i) {
    SetField16(expected, i, kPrivate, 1);
  }
  EXPECT_EQ(Read("M0012.PTR"), expected);
  EXPECT_EQ(ReadFile(kept), records);
  EXPECT_EQ(Read("M0012.BKT"), records);
}

// A FIFO or a device in the pointer file's place is refused like a missing file, before it is
// ever opened, so the run cannot hang on it.
TEST_F(ConferenceTest, RefusesAFifoOrADeviceAsThePointerFile) {
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a device");
    fs::remove(File("M0012.PTR"));
    if (fifo) {
      ::mkfifo(File("M0012.PTR").c_str(), 0644);
    } else {
      fs::create_symlink("/dev/null", File("M0012.PTR"));
    }
    BinaryRun run = Zap(Switches("P", 1));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.console,
              kBanner + kBell +
                  "Error: Unable to open conference pointer file - BBS\\MWORK\\M0012.PTR\r\n\r\n");
    EXPECT_EQ(Files(), Names{"M0012.PTR"});
  }
}

// "@/F:P@/D:" and 243 characters fill the switch line's 255 exactly; the name built from it
// then ends after "M0000", with no room for any extension, and the work file would be the
// pointer file itself.
TEST_F(ConferenceTest, NamesCutToOneNameNeverEmptyThePointerFile) {
  std::string records = MakeRecords({1, 2, 3});
  std::string directory(243, 'l');
  fs::create_directories(dir_ / directory / "MWORK");
  WriteFile(dir_ / directory / "MWORK" / "M0000", records);
  BinaryRun run = Zap({"/F:P", "/D:" + directory, "x", "y", "z"});
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.standardOutput, Stop("005", "0003:0129"));
  EXPECT_EQ(ReadFile(dir_ / directory / "MWORK" / "M0000"), records);
  EXPECT_EQ(ListDirectory(dir_ / directory / "MWORK"), Names{"M0000"});
}

TEST_F(ConferenceTest, ASymbolicLinkInPlaceOfTheWorkFileIsNotFollowed) {
  std::string records = MakeRecords({1, 2});
  Put("M0012.PTR", records);
  WriteFile(dir_ / "target", "precious");
  fs::create_symlink(dir_ / "target", File("M0012.TGL"));
  BinaryRun run = Zap(Switches("P", 1));
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.standardOutput, Stop("005", "0003:0129"));
  EXPECT_EQ(ReadFile(dir_ / "target"), "precious");
  EXPECT_EQ(Read("M0012.PTR"), records);
}

// ## A stale work file that is a hard link to another file is replaced, never emptied: the
// ## other file keeps its contents.
TEST_F(ConferenceTest, AStaleWorkFileLinkedElsewhereLeavesTheOtherFileWhole) {
  std::string records = MakeRecords({1, 2});
  Put("M0012.PTR", records);
  WriteFile(dir_ / "other", "precious");
  fs::create_hard_link(dir_ / "other", File("M0012.TGL"));
  BinaryRun run = Zap(Switches("P", 1));
  std::string expected = records;
  SetField16(expected, 0, kPrivate, 1);
  SetField16(expected, 1, kPrivate, 1);
  EXPECT_EQ(run.status, 6);
  EXPECT_EQ(ReadFile(dir_ / "other"), "precious");
  EXPECT_EQ(Read("M0012.PTR"), expected);
  EXPECT_EQ(Files(), (Names{"M0012.BKT", "M0012.PTR"}));
}

// ## A conference stored in lower case is found through the upper-cased switch line, and its
// ## files stay lower case; the pointer file keeps its mode bits (and owner, under root).
TEST_F(ConferenceTest, KeepsTheStoredLetterCaseAndModeOfThePointerFile) {
  TempDir dir;
  Board board(dir.path(), "mwork");
  std::string records = MakeRecords({1, 2});
  WriteFile(board.mwork / "m0012.ptr", records);
  ::chmod((board.mwork / "m0012.ptr").c_str(), 0640);
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((board.mwork / "m0012.ptr").c_str(), 1234, 5678), 0);
  }
  BinaryRun run = RunZapmarkBinary(Switches("N", 1), {.workingDirectory = dir.path()});
  EXPECT_EQ(run.status, 6);
  EXPECT_EQ(ListDirectory(board.mwork), (Names{"m0012.bkt", "m0012.ptr"}));
  struct stat status {};
  ASSERT_EQ(::stat((board.mwork / "m0012.ptr").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640U);
  if (root) {
    EXPECT_EQ(status.st_uid, 1234U);
    EXPECT_EQ(status.st_gid, 5678U);
  }
  // The runs' lock file, in the pointer file's case: its owner and group, open to nobody else
  // (the group may only read the pointer file).
  ASSERT_EQ(::lstat((board.mwork / "m0012.lck").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600U);
  if (root) {
    EXPECT_EQ(status.st_uid, 1234U);
    EXPECT_EQ(status.st_gid, 5678U);
  }
  std::string expected = records;
  SetField16(expected, 0, kPermanent, 1);
  SetField16(expected, 1, kPermanent, 1);
  EXPECT_EQ(ReadFile(board.mwork / "m0012.ptr"), expected);
  EXPECT_EQ(ReadFile(board.mwork / "m0012.bkt"), records);

  // An old backup stored in another case is found and deleted; the new one follows the
  // pointer file's case.
  fs::rename(board.mwork / "m0012.bkt", board.mwork / "M0012.BKT");
  run = RunZapmarkBinary(Switches("N", 0), {.workingDirectory = dir.path()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ListDirectory(board.mwork), (Names{"m0012.bkt", "m0012.ptr"}));
  std::string cleared = expected;
  SetField16(cleared, 0, kPermanent, 0);
  SetField16(cleared, 1, kPermanent, 0);
  EXPECT_EQ(ReadFile(board.mwork / "m0012.ptr"), cleared);
  EXPECT_EQ(ReadFile(board.mwork / "m0012.bkt"), expected);
}

// ## A pointer file with set-user-ID, set-group-ID and sticky bits: the new one keeps its
// ## permission bits only, so that a run never leaves a privileged copy.
TEST_F(ConferenceTest, TheNewPointerFileNeverCarriesSetIdBits) {
  std::string records = MakeRecords({1, 2});
  Put("M0012.PTR", records);
  ASSERT_EQ(::chmod(File("M0012.PTR").c_str(), 07754), 0);
  BinaryRun run = Zap(Switches("P", 1));
  EXPECT_EQ(run.status, 6);
  struct stat status {};
  ASSERT_EQ(::stat(File("M0012.PTR").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0754U);
}

// ## A pointer file that is a kernel's file, which claims no size but yields bytes (or blocks
// ## a reader): refused by the run and by the listing, like any file that is no pointer file.
TEST_F(ConferenceTest, AKernelFileIsNoPointerFile) {
  fs::create_symlink("/proc/self/status", File("M0012.PTR"));
  BinaryRun run = Zap(Switches("P", 1));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.console,
            kBanner + kBell +
                "Error: Unable to open conference pointer file - BBS\\MWORK\\M0012.PTR\r\n\r\n");
  BinaryRun kernel = RunBinary(ZapmarkListBinaryPath(), {board_.directory.string(), "12"});
  EXPECT_EQ(kernel.status, 1);
  EXPECT_EQ(kernel.standardOutput, "");
  EXPECT_EQ(Files(), Names{"M0012.PTR"});
}

// ## zapmark-list --check tells, before a run, everything that would make it fail or surprise,
// ## each with its fix, and changes nothing; its status is 0 exactly when the run succeeds.
TEST_F(ConferenceTest, ACheckTellsWhatTheNextRunWouldMeet) {
  const std::string records = MakeRecords({1, 2, 3});
  const std::string ok = "conference 12: a run would succeed\n";
  const fs::path mwork = fs::canonical(board_.mwork);
  auto Full = [&](const std::string& name) { return "'" + (mwork / name).string() + "'"; };
  const std::string noBackup =
      "note: there is no M0012.BKT yet: the next run warns that it found none and ends with "
      "status 6\n";
  struct Case {
    const char* name;
    std::function<void()> make;
    int status;
    std::string shows;
  };
  const Case cases[] = {
      {"a healthy conference", [] {}, 0, ok},
      {"no backup yet", [&] { fs::remove(File("M0012.BKT")); }, 0, noBackup + ok},
      {"a partial last record", [&] { Put("M0012.PTR", records + "xyz"); }, 1,
       "problem: M0012.PTR ends in a partial record of 3 bytes after 3 whole records: every run "
       "stops with 100 at 0003:01D8 (reading the pointer file)\n"
       "  fix: truncate -s 474 " +
           Full("M0012.PTR") + "\n  or:  cp -p " + Full("M0012.BKT") + " " + Full("M0012.PTR") +
           "   # the records before the last run\n"
           "conference 12: a run would not succeed (1 problem)\n"},
      {"a read-only pointer file", [&] { ::chmod(File("M0012.PTR").c_str(), 0444); }, 1,
       "problem: M0012.PTR is read-only: every run is refused with status 2\n"
       "  fix: chmod u+w " +
           Full("M0012.PTR") +
           "\n"
           "conference 12: a run would not succeed (1 problem)\n"},
      {"a read-only backup", [&] { ::chmod(File("M0012.BKT").c_str(), 0444); }, 1,
       "problem: M0012.BKT is read-only: every run warns, then stops with 005 at 0004:00B5 "
       "(giving the old records the backup name)\n"
       "  fix: chmod u+w " +
           Full("M0012.BKT") +
           "\n"
           "conference 12: a run would not succeed (1 problem)\n"},
      {"a stale work file", [&] { Put("M0012.TGL", "stale"); }, 0,
       "note: M0012.TGL was left by an earlier run (5 bytes): the next run replaces it\n" + ok},
      {"a read-only stale work file",
       [&] {
         Put("M0012.TGL", "stale");
         ::chmod(File("M0012.TGL").c_str(), 0444);
       },
       1,
       "problem: M0012.TGL is read-only: every run stops with 005 at 0003:0129 (creating the "
       "work file)\n"
       "  fix: rm -f " +
           Full("M0012.TGL") +
           "   # an earlier run left it\n"
           "conference 12: a run would not succeed (1 problem)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : Files()) {
      ::chmod(File(name).c_str(), 0644);
      fs::remove(File(name));
    }
    Put("M0012.PTR", records);
    Put("M0012.BKT", records);
    c.make();
    Names before = Files();
    std::string pointer = Read("M0012.PTR");
    BinaryRun check =
        RunBinary(ZapmarkListBinaryPath(), {"--check", board_.directory.string(), "12"});
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.standardOutput, c.shows);
    EXPECT_EQ(check.console, "");
    EXPECT_EQ(Files(), before) << "the check changed the files";
    EXPECT_EQ(Read("M0012.PTR"), pointer);
    BinaryRun run = Zap(Switches("P", 1));
    bool succeeded = (run.status == 0 || run.status == 6) && run.standardOutput.empty();
    EXPECT_EQ(succeeded, c.status == 0) << "the run ended " << run.status;
  }

  // Held by another run, or open for writing on a board's node: a run would wait, then 9.
  for (bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "a board has it open for writing" : "held by another run");
    for (const std::string& name : Files()) {
      fs::remove(File(name));
    }
    Put("M0012.PTR", records);
    Put("M0012.BKT", records);
    std::optional<ConferenceHolder> other;
    int fd = -1;
    if (writer) {
      fd = ::open(File("M0012.PTR").c_str(), O_WRONLY | O_CLOEXEC);
    } else {
      other.emplace(File("M0012.PTR"));
    }
    BinaryRun check =
        RunBinary(ZapmarkListBinaryPath(), {"--check", board_.directory.string(), "12"});
    ::close(fd);
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.standardOutput.find(writer ? "open for writing" : "held by another run"),
              std::string::npos)
        << check.standardOutput;
    // The holder is named where the host can say (not on btrfs, whose files show a device of
    // their own), and then it is this test's own process.
    if (!writer && check.standardOutput.find(", process ") != std::string::npos) {
      EXPECT_NE(check.standardOutput.find(", process " + std::to_string(::getpid()) + ")"),
                std::string::npos)
          << check.standardOutput;
    }
  }
}

// ## Anything but a regular file under the backup name or the previous backup's aside name
// ## is a backup that cannot be deleted: the warning, the stop at the rename, nothing moved,
// ## run after run; --preview ends with zapmark's status and --check names it and its move.
TEST_F(ConferenceTest, ANameInTheBackupsWayStopsEveryRunAlikeAndIsNeverMoved) {
  const std::string records = MakeRecords({1, 2, 3});
  std::string withP = records;
  for (std::size_t i = 0; i < 3; ++i) {
    SetField16(withP, i, kPrivate, 1);
  }
  const std::string backup = MakeRecords({7});
  const fs::path mwork = fs::canonical(board_.mwork);
  struct Thing {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false where the file system cannot hold it
    fs::file_type type;
    bool holdsFile = false;
  };
  const Thing things[] = {
      {"an empty directory", [](const fs::path& at) { return fs::create_directory(at); },
       fs::file_type::directory},
      {"a directory that holds a file",
       [](const fs::path& at) {
         fs::create_directory(at);
         WriteFile(at / "KEEP.ME", "kept");
         return true;
       },
       fs::file_type::directory, true},
      {"a FIFO", [](const fs::path& at) { return ::mkfifo(at.c_str(), 0644) == 0; },
       fs::file_type::fifo},
  };
  for (const char* where : {"M0012.BKT", "M0012.OBK"}) {
    for (const Thing& thing : things) {
      SCOPED_TRACE(std::string(thing.name) + " as " + where);
      fs::remove_all(board_.mwork);
      fs::create_directories(board_.mwork);
      Put("M0012.PTR", records);
      if (std::string(where) == "M0012.OBK") {
        Put("M0012.BKT", backup);
      }
      if (!thing.make(File(where))) {
        continue;  // no FIFOs on FAT and exFAT
      }
      const std::string path = (mwork / where).string();
      for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<std::string> line = Switches("P", 1);
        line.insert(line.begin(), "--preview");
        BinaryRun preview = RunBinary(ZapmarkListBinaryPath(), line,
                                      {.workingDirectory = dir_.path(), .timeLimitSeconds = 20});
        EXPECT_EQ(preview.status, 5) << preview.standardOutput;
        EXPECT_NE(preview.standardOutput.find("Warning: Backup file not found.\n"),
                  std::string::npos)
            << preview.standardOutput;
        // What the run leaves, as the preview names it: the work file, and on a first run
        // the runs' lock file it made.
        EXPECT_NE(preview.standardOutput.find(
                      std::string("  Runtime error 005 at 0004:00B5.\r\n"
                                  "zapmark would end with status 5, changing no record but "
                                  "leaving its work file M0012.TGL") +
                      (run == 1 ? " and the runs' lock file M0012.LCK" : "") + "\n"),
                  std::string::npos)
            << preview.standardOutput;
        BinaryRun check =
            RunBinary(ZapmarkListBinaryPath(), {"--check", board_.directory.string(), "12"},
                      {.timeLimitSeconds = 20});
        EXPECT_EQ(check.status, 1);
        EXPECT_NE(check.standardOutput.find(
                      "problem: " + std::string(where) +
                      " is not a regular file: every run warns, then stops with 005 at "
                      "0004:00B5 (giving the old records the backup name)\n"
                      "  fix: mv '" +
                      path + "' '" + path + "-moved'   # not a backup: out of the runs' way\n"),
                  std::string::npos)
            << check.standardOutput;
        EXPECT_NE(check.standardOutput.find("conference 12: a run would not succeed"),
                  std::string::npos)
            << check.standardOutput;

        BinaryRun zap = RunZapmarkBinary(Switches("P", 1),
                                         {.workingDirectory = dir_.path(), .timeLimitSeconds = 20});
        EXPECT_EQ(zap.status, 5);
        EXPECT_EQ(zap.console, kBanner + kBackupWarning);
        EXPECT_EQ(zap.standardOutput, Stop("005", "0004:00B5"));
        EXPECT_EQ(Read("M0012.PTR"), records);
        EXPECT_EQ(Read("M0012.TGL"), withP);  // the new records, as after any stop here
        EXPECT_EQ(fs::symlink_status(File(where)).type(), thing.type) << "moved";
        if (std::string(where) == "M0012.OBK") {
          EXPECT_EQ(Read("M0012.BKT"), backup);
          EXPECT_EQ(Files(), (Names{"M0012.BKT", "M0012.OBK", "M0012.PTR", "M0012.TGL"}));
        } else {
          EXPECT_EQ(Files(), (Names{"M0012.BKT", "M0012.PTR", "M0012.TGL"}));
        }
        if (thing.holdsFile) {
          EXPECT_EQ(ReadFile(File(where) / "KEEP.ME"), "kept");
        }
      }
    }
  }
}

// ## The README's table of stop places, row by row against real runs: each cause it names that
// ## files can be made to show stops at the row's place, with an error number the row gives, and
// ## after the console lines the row quotes.
TEST_F(ConferenceTest, TheStopTableLeadsFromAStopToItsCause) {
  std::ifstream in(ZAPMARK_README, std::ios::binary);
  const std::string readme(std::istreambuf_iterator<char>(in), {});
  const std::string records = MakeRecords({1, 2, 3});
  struct Case {
    const char* cause;
    std::function<void()> make;
    std::string location;
    std::string number;
    long fileSizeLimit = -1;
  };
  const Case cases[] = {
      {"a read-only work file in the way",
       [&] {
         Put("M0012.TGL", "stale");
         ::chmod(File("M0012.TGL").c_str(), 0444);
       },
       "0003:0129", "005"},
      {"a symbolic link in the work file's place",
       [&] { fs::create_symlink(dir_ / "elsewhere", File("M0012.TGL")); }, "0003:0129", "005"},
      {"a partial record at the end", [&] { Put("M0012.PTR", records + "xyz"); }, "0003:01D8",
       "100"},
      {"a full disk", [] {}, "0003:0203", "101", static_cast<long>(kRecord)},
      {"a read-only old backup", [&] { ::chmod(File("M0012.BKT").c_str(), 0444); }, "0004:00B5",
       "005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    for (const std::string& name : Files()) {
      ::chmod(File(name).c_str(), 0644);
      fs::remove(File(name));
    }
    Put("M0012.PTR", records);
    Put("M0012.BKT", MakeRecords({7}));
    c.make();
    BinaryRun run = Zap(Switches("P", 1), c.fileSizeLimit);
    ASSERT_EQ(run.standardOutput, Stop(c.number, c.location));
    std::string rowStart = "\n| `" + c.location + "` | ";
    std::size_t at = readme.find(rowStart);
    ASSERT_NE(at, std::string::npos);
    std::string row = readme.substr(at + 1, readme.find('\n', at + 1) - at - 1);
    std::string causes = row.substr(row.find(" | ", rowStart.size()) + 3);
    causes.erase(causes.find(" | "));
    std::string number = std::to_string(std::stoi(c.number));
    EXPECT_TRUE(causes.starts_with(number + ":") ||
                causes.find("; " + number + ":") != std::string::npos ||
                causes.find("(" + number + ")") != std::string::npos)
        << "the row gives no " << number << ": " << row;
    // What the console showed between the banner and the stop, the row quotes, so that the
    // sysop can find the row from the screen alone.
    ASSERT_TRUE(run.console.starts_with(kBanner));
    std::istringstream shown(run.console.substr(kBanner.size()));
    for (std::string line; std::getline(shown, line, '\n');) {
      line.erase(line.find_last_not_of("\r\a") + 1);
      if (!line.empty()) {
        EXPECT_NE(causes.find("\"" + line + "\""), std::string::npos)
            << "the row does not quote \"" << line << "\": " << row;
      }
    }
    for (std::size_t open = causes.find('"'); open != std::string::npos;
         open = causes.find('"', causes.find('"', open + 1) + 1)) {
      std::string line = causes.substr(open + 1, causes.find('"', open + 1) - open - 1);
      EXPECT_NE(run.console.find("\n" + line + "\r\n"), std::string::npos)
          << "the console shows no \"" << line << "\": " << run.console;
    }
  }
}

// ## A DOS name on the host: a drive letter is part of a relative name, and a trailing "\"
// ## only doubles a separator.
TEST_F(ConferenceTest, ADosStyleMainDirectoryWorks) {
  fs::create_directories(dir_ / "C:" / "MIRETH" / "MWORK");
  WriteFile(dir_ / "C:" / "MIRETH" / "MWORK" / "M0012.PTR", MakeRecords({1}));
  for (const char* directory : {"/D:C:\\MIRETH", "/D:c:\\mireth\\"}) {
    SCOPED_TRACE(directory);
    BinaryRun run = Zap({directory, "/C:12", "/M:0", "/F:P", "/S:2"});
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_TRUE(run.status == 0 || run.status == 6) << run.status;
  }
  EXPECT_EQ(ListDirectory(dir_ / "C:" / "MIRETH" / "MWORK"), (Names{"M0012.BKT", "M0012.PTR"}));
  BinaryRun run = Zap({"/D:C:\\NOWHERE", "/C:12", "/M:0", "/F:P", "/S:2"});
  EXPECT_EQ(run.console, kBanner + kBell +
                             "Error: Unable to open conference pointer file - "
                             "C:\\NOWHERE\\MWORK\\M0012.PTR\r\n\r\n");
}

// ## A write that the disk cannot store stops with 101, and the work file goes: a partial copy
// ## must not keep the board's volume full. The same with one message, on a file longer than a
// ## block, where the disk fills while the records after the message's block are copied. A
// ## file-size limit (ulimit -f, prlimit --fsize) with SIGXFSZ as the shell leaves it, which
// ## would kill the run at the first write past the limit, is the same stop: the run ignores
// ## the signal. Either way nothing changes, the previous backup included.
TEST_F(ConferenceTest, AFullDiskOrAFileSizeLimitStopsWith101AndGivesTheSpaceBack) {
  struct Case {
    const char* name;
    std::size_t records;
    std::vector<std::string> switches;
    std::size_t fits;  // records the disk, or the limit, lets a file hold
    bool sizeSignal;   // a file-size limit whose signal would kill the run
  };
  const Case cases[] = {
      {"every message, the disk full", 10, Switches("P", 0), 3, false},
      {"one message, the disk full", 8000, Switches("P", 2, 2), 7000, false},  // past a block
      {"every message, a file-size limit", 10, Switches("P", 0), 3, true},
      {"one message, a file-size limit", 8000, Switches("P", 2, 2), 7000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int32_t> numbers;
    for (std::size_t n = 1; n <= c.records; ++n) {
      numbers.push_back(static_cast<std::int32_t>(n));
    }
    std::string records = MakeRecords(numbers);
    Put("M0012.PTR", records);
    Put("M0012.BKT", MakeRecords({7}));
    BinaryRun run =
        RunZapmarkBinary(c.switches, {.workingDirectory = dir_.path(),
                                      .fileSizeLimit = static_cast<long>(c.fits * kRecord + 50),
                                      .fileSizeSignal = c.sizeSignal,
                                      .timeLimitSeconds = 60});
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.console, kBanner);
    EXPECT_EQ(run.standardOutput, Stop("101", "0003:0203"));
    EXPECT_EQ(Read("M0012.PTR"), records);
    EXPECT_EQ(Read("M0012.BKT"), MakeRecords({7}));
    EXPECT_EQ(Files(), (Names{"M0012.BKT", "M0012.PTR"}));
  }
}

}  // namespace
