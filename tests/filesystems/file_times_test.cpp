// ## Where a file's times move only with the kernel's coarse clock (ext2 keeps no finer times,
// ## even for a file just looked at), a write within the clock's tick of the file's own time
// ## leaves the times as they were. A lease lets go of the file only once any write from then
// ## on shows in the file's times: a board's write just after it goes is never missed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "filesystems/volume.h"
#include "host/posix/files.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const FileSystemKind& Ext2() {
  static const FileSystemKind kind{"ext2", Mounter::kLoop, {"mkfs.ext2", "-q", "-F"}, {}};
  return kind;
}

// How many of `tries` pairs of writes, a look between them, left the file's modification time
// as the first one set it.
int WritesThatLeftTheTime(const fs::path& file, int tries) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  int unchanged = 0;
  for (int i = 0; fd >= 0 && i < tries; ++i) {
    struct stat first {};
    struct stat second {};
    if (::pwrite(fd, "x", 1, 0) != 1 || ::fstat(fd, &first) != 0 || ::pwrite(fd, "y", 1, 0) != 1 ||
        ::fstat(fd, &second) != 0) {
      break;
    }
    if (first.st_mtim.tv_sec == second.st_mtim.tv_sec &&
        first.st_mtim.tv_nsec == second.st_mtim.tv_nsec) {
      ++unchanged;
    }
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return unchanged;
}

TEST(CoarseFileTimesTest, ABoardsWriteJustAfterTheLeaseGoesShows) {
  if (::geteuid() != 0 || !MissingPrograms(Ext2()).empty()) {
    if (std::getenv("ZAPMARK_REQUIRE_MATRIX") != nullptr || std::getenv("CI") != nullptr) {
      FAIL() << "ext2 cannot be mounted here (root and mkfs.ext2 are needed)";
    }
    GTEST_SKIP() << "ext2 skipped: it is mounted through a loop device, as root";
  }
  Volume volume(Ext2());
  fs::path pointer = volume.root() / "M0012.PTR";
  WriteFile(pointer, std::string(std::size_t{4} * 158, 'a'));
  // The hazard itself: without it this test could not fail.
  ASSERT_GT(WritesThatLeftTheTime(pointer, 200), 0)
      << "this volume's times are finer than the clock's tick: it cannot show the hazard";

  host::PosixFileSystem files;
  host::Directory directory;
  ASSERT_EQ(files.OpenDirectory(volume.root().string(), directory), host::kDone);
  constexpr int kTries = 60;
  int seen = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < kTries && std::chrono::steady_clock::now() < deadline; ++i) {
    SCOPED_TRACE(i);
    // The run's own last write, as the publish leaves the new pointer file: the work file
    // written, flushed, closed, watched for writers and noted.
    host::File like;
    ASSERT_EQ(files.Open(directory, "M0012.PTR", 158, host::Access::kForUpdate, like), host::kDone);
    host::File work;
    ASSERT_EQ(files.CreateLike(directory, "M0012.TGL", like, work), host::kDone);
    ASSERT_EQ(files.Close(like), host::kDone);
    host::Lock lock;
    ASSERT_EQ(files.BeginWatch(work, lock), host::kDone);
    const std::array<std::byte, 4> own{std::byte{'r'}, std::byte{'u'}, std::byte{'n'},
                                       std::byte{'s'}};
    ASSERT_EQ(files.WriteAt(work, 0, own), host::kDone);
    ASSERT_EQ(files.Sync(work, host::SyncMode::kStable), host::kDone);
    ASSERT_EQ(files.Close(work), host::kDone);
    bool writerOpen = true;
    ASSERT_EQ(files.WatchAnew(lock, host::Renewal::kWriters, writerOpen), host::kDone);
    ASSERT_FALSE(writerOpen);
    ASSERT_EQ(files.WatchAnew(lock, host::Renewal::kVersion, writerOpen), host::kDone);
    files.StopNoticing(lock, host::Unnoticed::kQuietSpell);

    // A board's write in place at once, by path.
    int board = ::open((volume.root() / "M0012.TGL").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(board, 0);
    ASSERT_EQ(::pwrite(board, "b", 1, 1), 1);
    ::close(board);

    bool written = false;
    ASSERT_EQ(files.WrittenSince(lock, host::WatchLook::kFile, written), host::kDone);
    EXPECT_TRUE(written) << "the board's write just after the lease went was not seen";
    seen += written ? 1 : 0;
    files.Unlock(lock);
  }
  files.CloseDirectory(directory);
  EXPECT_EQ(seen, kTries);
  std::cout << "ext2: a board's write just after the lease went was seen in " << seen << " of "
            << kTries << " tries\n";
}

}  // namespace
