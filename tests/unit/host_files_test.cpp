// The host layer on real files: DOS names, DOS errors and DOS file semantics.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "host/dos_errors.h"
#include "host/dos_names.h"
#include "host/posix/files.h"
#include "support/temp_dir.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The same errno can give different numbers depending on the transfer: EIO becomes 161 while
// reading, 160 while writing and 162 when neither is under way.
TEST(DosErrorTest, MapsErrnoOntoDosNumbers) {
  struct Case {
    int error;
    Transfer transfer;
    DosError expected;
  };
  const Case cases[] = {
      {ENOENT, Transfer::kNone, 2},      {ENOTDIR, Transfer::kNone, 3},
      {EMFILE, Transfer::kNone, 4},      {ENFILE, Transfer::kNone, 4},
      {EACCES, Transfer::kNone, 5},      {EPERM, Transfer::kNone, 5},
      {EEXIST, Transfer::kNone, 5},      {EISDIR, Transfer::kNone, 5},
      {ELOOP, Transfer::kNone, 5},       {ETXTBSY, Transfer::kNone, 5},
      {EBADF, Transfer::kWriting, 6},    {ENOSPC, Transfer::kWriting, 101},
      {EDQUOT, Transfer::kWriting, 101}, {EFBIG, Transfer::kWriting, 101},
      {EROFS, Transfer::kNone, 150},     {ENXIO, Transfer::kNone, 152},
      {ENODEV, Transfer::kNone, 152},    {ENOMEDIUM, Transfer::kNone, 152},
      {EIO, Transfer::kReading, 161},    {EIO, Transfer::kWriting, 160},
      {EIO, Transfer::kNone, 162},       {EINVAL, Transfer::kNone, 162},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(DosErrorFromErrno(c.error, c.transfer), c.expected);
  }
}

// Stem and extension are judged apart. The model m0012.Ptr lends its lower-case stem to M0012.BKT,
// but its mixed-case extension leaves BKT as given, so the result is m0012.BKT. A model with
// another stem, M0099.ptr, lends nothing, not even its lower-case extension.
TEST(SpellLikeTest, TakesTheStoredCaseOfThePointerFile) {
  EXPECT_EQ(SpellLike("M0012.TGL", "/x/mwork/m0012.ptr"), "m0012.tgl");
  EXPECT_EQ(SpellLike("M0012.BKT", "/x/MWORK/M0012.PTR"), "M0012.BKT");
  EXPECT_EQ(SpellLike("M0012.BKT", "m0012.Ptr"), "m0012.BKT");
  EXPECT_EQ(SpellLike("M0012.TGL", "/x/M0099.ptr"), "M0012.TGL");
}

// Each letter doubles the number of spellings, while digits and the dot add none: M1.a has two
// letters and gives four, M0012.TGL has four and gives 16. The limit counts letters, not results,
// so 16 spellings pass a limit of 8, but the nine letters of ABCDEFGHI give an empty list.
TEST(CaseVariantsTest, EverySpellingInByteOrderUpToALimit) {
  EXPECT_EQ(CaseVariants("M1.a", 8), (std::vector<std::string>{"M1.A", "M1.a", "m1.A", "m1.a"}));
  EXPECT_EQ(CaseVariants("0012", 8), (std::vector<std::string>{"0012"}));
  EXPECT_EQ(CaseVariants("M0012.TGL", 8).size(), 16U);
  EXPECT_TRUE(CaseVariants("ABCDEFGHI", 8).empty());
}

class PosixFilesTest : public ::testing::Test {
 protected:
  PosixFilesTest() { EXPECT_EQ(files_.OpenDirectory(dir_.path().string(), directory_), kDone); }
  ~PosixFilesTest() override { files_.CloseDirectory(directory_); }

  // A pointer file of four records, open and watched as a pass watches it: its version noted,
  // and a lease that notices its writers.
  void WatchNewPointerFileWithALease(File& pointer, Lock& hold) {
    WriteFile(dir_ / "M0012.PTR", std::string(std::size_t{4} * 158, 'r'));
    ASSERT_EQ(files_.Open(directory_, "M0012.PTR", 158, host::Access::kForUpdate, pointer), kDone);
    ASSERT_EQ(files_.BeginWatch(pointer, hold), kDone);
    bool writerOpen = true;
    ASSERT_EQ(files_.WatchAnew(hold, host::Renewal::kVersion, writerOpen), kDone);
    writerOpen = true;
    ASSERT_EQ(files_.WatchAnew(hold, host::Renewal::kWriters, writerOpen), kDone);
    ASSERT_FALSE(writerOpen);
    ASSERT_TRUE(hold.watchesWriters) << "no lease to be had here";
  }

  TempDir dir_;
  PosixFileSystem files_;
  Directory directory_;
};

// The directory is found by its DOS name as any name is, and names within it take the
// stored spelling, the exact one first, or for a new file the letter case of another.
TEST_F(PosixFilesTest, NamesWithinTheDirectoryTakeTheStoredSpelling) {
  fs::create_directories(dir_ / "bbs" / "mwork");
  WriteFile(dir_ / "bbs" / "mwork" / "m0012.ptr", "");
  // This spelling and the next can exist side by side only on a case-sensitive file system, which
  // the two M0013 checks below depend on.
  WriteFile(dir_ / "bbs" / "mwork" / "M0013.PTR", "");
  WriteFile(dir_ / "bbs" / "mwork" / "m0013.ptr", "");
  Directory mwork;
  ASSERT_EQ(files_.OpenDirectory(dir_.path().string() + "\\BBS\\MWORK", mwork), kDone);
  EXPECT_EQ(mwork.path, dir_.path().string() + "/bbs/mwork");
  EXPECT_EQ(files_.NameIn(mwork, "M0012.PTR", {}), "m0012.ptr");
  EXPECT_EQ(files_.NameIn(mwork, "M0013.PTR", {}), "M0013.PTR");
  EXPECT_EQ(files_.NameIn(mwork, "m0013.ptr", {}), "m0013.ptr");
  // No M0012.TGL is stored in any spelling, so the third argument serves as the model and gives
  // m0012.tgl. M0014.PTR has neither a stored file nor a model and stays as asked.
  EXPECT_EQ(files_.NameIn(mwork, "M0012.TGL", "m0012.ptr"), "m0012.tgl");
  EXPECT_EQ(files_.NameIn(mwork, "M0014.PTR", {}), "M0014.PTR");
  files_.CloseDirectory(mwork);

  Directory none;
  EXPECT_EQ(files_.OpenDirectory(dir_.path().string() + "\\NONE\\MWORK", none), kPathNotFound);
  WriteFile(dir_ / "plain", "");
  // A plain file where a directory is expected gives the same error as a missing component.
  EXPECT_EQ(files_.OpenDirectory(dir_.path().string() + "\\PLAIN", none), kPathNotFound);
}

// The read-only attribute is the owner-write bit, for every user, root included.
TEST_F(PosixFilesTest, AReadOnlyFileCannotBeOpenedEmptiedOrDeleted) {
  WriteFile(dir_ / "A.PTR", "records");
  WriteFile(dir_ / "A.TGL", "stale");
  ::chmod((dir_ / "A.TGL").c_str(), 0444);
  File pointer;
  ASSERT_EQ(files_.Open(directory_, "A.PTR", 1, host::Access::kForUpdate, pointer), kDone);
  File work;
  EXPECT_EQ(files_.CreateLike(directory_, "A.TGL", pointer, work), kAccessDenied);
  EXPECT_EQ(files_.Delete(directory_, "A.TGL"), kAccessDenied);
  EXPECT_EQ(ReadFile(dir_ / "A.TGL"), "stale");
  EXPECT_EQ(files_.Close(pointer), kDone);

  ::chmod((dir_ / "A.PTR").c_str(), 0444);
  EXPECT_EQ(files_.Open(directory_, "A.PTR", 1, host::Access::kForUpdate, pointer), kAccessDenied);
  EXPECT_EQ(files_.Open(directory_, "NONE.PTR", 1, host::Access::kForUpdate, pointer),
            kFileNotFound);
}

TEST_F(PosixFilesTest, RenamesNeverReplaceUnlessAskedTo) {
  WriteFile(dir_ / "A", "a");
  WriteFile(dir_ / "B", "b");
  // B exists, so both ways of giving A that name must fail and leave its contents alone.
  EXPECT_EQ(files_.Rename(directory_, "A", "B", RenameMode::kNoReplace), kAccessDenied);
  EXPECT_EQ(files_.Link(directory_, "A", "B"), kAccessDenied);
  EXPECT_EQ(ReadFile(dir_ / "B"), "b");
  // After the exchange A holds "b" and B holds "a". The replacing rename then moves "b" over B and
  // leaves no A, which is why the last rename finds no source.
  EXPECT_EQ(files_.Rename(directory_, "A", "B", RenameMode::kExchange), kDone);
  EXPECT_EQ(ReadFile(dir_ / "A"), "b");
  EXPECT_EQ(ReadFile(dir_ / "B"), "a");
  EXPECT_EQ(files_.Rename(directory_, "A", "B", RenameMode::kReplace), kDone);
  EXPECT_EQ(ReadFile(dir_ / "B"), "b");
  EXPECT_FALSE(fs::exists(dir_ / "A"));
  EXPECT_EQ(files_.Rename(directory_, "A", "C", RenameMode::kNoReplace), kFileNotFound);
}

TEST_F(PosixFilesTest, AReadAtAnOffsetEndsWithTheFile) {
  WriteFile(dir_ / "A", "0123456789");
  File file;
  ASSERT_EQ(files_.Open(directory_, "A", 4, host::Access::kForUpdate, file), kDone);
  std::uint64_t size = 0;
  EXPECT_EQ(files_.SizeOf(file, size), kDone);
  EXPECT_EQ(size, 10U);
  std::array<std::byte, 16> buffer{};
  std::size_t got = 0;
  EXPECT_EQ(files_.ReadAt(file, 0, buffer, got), kDone);
  EXPECT_EQ(got, 10U);
  EXPECT_EQ(files_.ReadAt(file, 6, buffer, got), kDone);
  EXPECT_EQ(got, 4U);
  EXPECT_EQ(static_cast<char>(buffer[0]), '6');
  EXPECT_EQ(files_.ReadAt(file, 10, buffer, got), kDone);
  EXPECT_EQ(got, 0U);
  EXPECT_EQ(files_.Close(file), kDone);
}

// A write that fails part-way (here at the process's limit on a file's size, as at a full disk)
// never leaves the file ending in a torn record: where it lengthened the file, the file is cut
// back to the last whole record it wrote.
TEST_F(PosixFilesTest, AFailedWriteLeavesNoTornRecordAtTheEnd) {
  struct Case {
    const char* name;
    std::string before;
    std::uint64_t offset;
    std::string bytes;
    rlim_t limit;
    std::string after;
  };
  const Case cases[] = {
      {"appended", "abcd", 4, "efghijkl", 10, "abcdefgh"},
      {"rewritten and lengthened", "abcdefgh", 0, "ABCDEFGHIJKL", 10, "ABCDEFGH"},
  };
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  struct rlimit unlimited {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_ / "A", c.before);
    File file{::open((dir_ / "A").c_str(), O_RDWR | O_CLOEXEC), 4, (dir_ / "A").string()};
    ASSERT_GE(file.handle, 0);
    struct rlimit limited = unlimited;
    limited.rlim_cur = c.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    DosError error = files_.WriteAt(file, c.offset, std::as_bytes(std::span(c.bytes)));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    EXPECT_EQ(error, kShortWrite);
    EXPECT_EQ(files_.Close(file), kDone);
    EXPECT_EQ(ReadFile(dir_ / "A"), c.after);
  }
  ASSERT_EQ(::sigaction(SIGXFSZ, &before, nullptr), 0);
}

// A board's write in place in the same tick of the kernel's coarse clock as the file's last
// write leaves its modification time as it was (where the file system stamps every write with
// that clock): once the watch for writers has paused (a flush), such a write shows only if the
// clock has passed that time first, by waiting or by the time set back while the lease still
// kept writers out. Each try pauses over a file written a moment before, looks that the clock
// has passed its modification time, and writes at once.
TEST_F(PosixFilesTest, AWriteJustAfterTheWatchForWritersPausesIsSeen) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    File pointer;
    Lock hold;
    ASSERT_NO_FATAL_FAILURE(WatchNewPointerFileWithALease(pointer, hold));
    files_.StopNoticing(hold, host::Unnoticed::kQuietSpell);
    timespec now{};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
    struct stat status {};
    ASSERT_EQ(::stat((dir_ / "M0012.PTR").c_str(), &status), 0);
    auto nanoseconds = [](const timespec& time) {
      return time.tv_sec * 1'000'000'000LL + time.tv_nsec;
    };
    EXPECT_GT(nanoseconds(now), nanoseconds(status.st_mtim))
        << "the watch paused before the clock passed the file's modification time";
    // The board's node: the same bytes' length, in place.
    int board = ::open((dir_ / "M0012.PTR").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(board, 0);
    ASSERT_EQ(::pwrite(board, "!", 1, 158 + 3), 1);
    ::close(board);
    bool written = false;
    EXPECT_EQ(files_.WrittenSince(hold, host::WatchLook::kFile, written), kDone);
    EXPECT_TRUE(written) << "the board's write went unseen";
    files_.Unlock(hold);
    EXPECT_EQ(files_.Close(pointer), kDone);
  }
}

// A board that opens the file for writing while the lease watches it, and closes it again
// before the watch pauses (its write in the same tick of the coarse clock, or none at all),
// leaves the file's version as it was: the writer it broke the lease for is remembered when
// the watch for writers begins anew after the pause (a flush), until the next look at the
// version.
TEST_F(PosixFilesTest, AWriterBeforeAPauseIsRememberedWhenTheWatchForWritersBeginsAnew) {
  File pointer;
  Lock hold;
  ASSERT_NO_FATAL_FAILURE(WatchNewPointerFileWithALease(pointer, hold));
  // The board's node: its open waits on the lease until the run lets the lease go.
  const std::string path = (dir_ / "M0012.PTR").string();
  pid_t board = ::fork();
  ASSERT_GE(board, 0);
  if (board == 0) {
    ::alarm(10);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ::_exit(fd >= 0 && ::close(fd) == 0 ? 0 : 1);
  }
  int status = -1;
  pid_t ended = 0;
  for (int tries = 0; tries < 2000 && ended == 0; ++tries) {
    ended = ::waitpid(board, &status, WNOHANG);
    if (ended == 0) {
      timespec pause{0, 5'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  ASSERT_EQ(ended, board) << "the board's open still waits after 10 seconds";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  files_.StopNoticing(hold, host::Unnoticed::kQuietSpell);
  bool writerOpen = true;
  ASSERT_EQ(files_.WatchAnew(hold, host::Renewal::kWriters, writerOpen), kDone);
  EXPECT_FALSE(writerOpen);
  for (WatchLook look : {WatchLook::kFile, WatchLook::kFileOrWriters, WatchLook::kWriters}) {
    SCOPED_TRACE(static_cast<int>(look));
    bool written = false;
    EXPECT_EQ(files_.WrittenSince(hold, look, written), kDone);
    EXPECT_TRUE(written) << "the writer that came before the pause was forgotten";
  }
  files_.Unlock(hold);
  EXPECT_EQ(files_.Close(pointer), kDone);
}

}  // namespace
}  // namespace host
