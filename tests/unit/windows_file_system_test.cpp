// The Windows host layer on real files: the read-only attribute refuses every write, whatever
// the file system or emulator would allow; renames never replace unless asked to; and a work
// name that leads to the pointer file never empties it.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "host/windows/files.h"
#include "support/temp_dir.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Gives each test its own temporary directory, already open as directory_. The members are built
// in the order they are declared, so dir_ exists before it is opened, and the destructor body
// closes directory_ before dir_ is destroyed.
class WindowsFilesTest : public ::testing::Test {
 protected:
  // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and cannot be
  // used in a constructor.
  WindowsFilesTest() { EXPECT_EQ(files_.OpenDirectory(dir_.path().string(), directory_), kDone); }
  ~WindowsFilesTest() override { files_.CloseDirectory(directory_); }
  // A file's path, for the calls a test makes itself.
  std::string Name(const std::string& file) const { return (dir_ / file).string(); }
  // Windows keeps a single read-only attribute instead of separate write bits, so all three write
  // permissions are taken away together.
  void MakeReadOnly(const std::string& file) const {
    fs::permissions(dir_ / file,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  TempDir dir_;
  WindowsFileSystem files_;
  Directory directory_;
};

TEST_F(WindowsFilesTest, AReadOnlyFileIsNeverOpenedForWritingEmptiedReplacedOrDeleted) {
  WriteFile(dir_ / "A.PTR", "records");
  WriteFile(dir_ / "A.TGL", "stale");
  WriteFile(dir_ / "A.BKT", "backup");
  MakeReadOnly("A.TGL");
  MakeReadOnly("A.BKT");
  File pointer;
  ASSERT_EQ(files_.Open(directory_, "A.PTR", 1, host::Access::kForUpdate, pointer), kDone);
  File work;
  EXPECT_EQ(files_.CreateLike(directory_, "A.TGL", pointer, work), kAccessDenied);
  EXPECT_EQ(files_.Delete(directory_, "A.TGL"), kAccessDenied);
  EXPECT_EQ(files_.Close(pointer), kDone);
  EXPECT_EQ(files_.Rename(directory_, "A.PTR", "A.BKT", RenameMode::kReplace), kAccessDenied);
  EXPECT_EQ(ReadFile(dir_ / "A.TGL"), "stale");
  EXPECT_EQ(ReadFile(dir_ / "A.BKT"), "backup");

  MakeReadOnly("A.PTR");
  EXPECT_EQ(files_.Open(directory_, "A.PTR", 1, host::Access::kForUpdate, pointer), kAccessDenied);
  ASSERT_EQ(files_.Open(directory_, "A.PTR", 1, host::Access::kForReading, pointer), kDone);
  EXPECT_EQ(files_.Close(pointer), kDone);
  EXPECT_EQ(files_.Open(directory_, "NONE.PTR", 1, host::Access::kForUpdate, pointer),
            kFileNotFound);
  Directory none;
  EXPECT_EQ(files_.OpenDirectory(Name("NONE"), none), kPathNotFound);
  fs::create_directory(dir_ / "D.PTR");
  EXPECT_EQ(files_.Open(directory_, "D.PTR", 1, host::Access::kForUpdate, pointer), kAccessDenied);
}

TEST_F(WindowsFilesTest, RenamesNeverReplaceUnlessAskedToAndLinksNeverReplace) {
  WriteFile(dir_ / "A", "a");
  WriteFile(dir_ / "B", "b");
  EXPECT_EQ(files_.Rename(directory_, "A", "B", RenameMode::kNoReplace), kAccessDenied);
  EXPECT_EQ(files_.Link(directory_, "A", "B"), kAccessDenied);
  // Exchanging two names is not offered here: the call gives kInvalidFunction and leaves both
  // files as they were, so a caller needs another way.
  EXPECT_EQ(files_.Rename(directory_, "A", "B", RenameMode::kExchange), kInvalidFunction);
  EXPECT_EQ(ReadFile(dir_ / "B"), "b");
  EXPECT_EQ(files_.Link(directory_, "A", "C"), kDone);
  EXPECT_EQ(ReadFile(dir_ / "C"), "a");
  EXPECT_EQ(files_.Rename(directory_, "A", "B", RenameMode::kReplace), kDone);
  EXPECT_EQ(ReadFile(dir_ / "B"), "a");
  EXPECT_FALSE(fs::exists(dir_ / "A"));
  // The replacing rename above moved A away, so now the source is what is missing.
  EXPECT_EQ(files_.Rename(directory_, "A", "D", RenameMode::kNoReplace), kFileNotFound);
}

TEST_F(WindowsFilesTest, TheWorkFileIsNeverThePointerFileAndWritesWholeRecords) {
  WriteFile(dir_ / "A.PTR", "0123456789");
  fs::create_hard_link(dir_ / "A.PTR", dir_ / "A.TGL");
  File pointer;
  ASSERT_EQ(files_.Open(directory_, "A.PTR", 5, host::Access::kForUpdate, pointer), kDone);
  File work;
  EXPECT_EQ(files_.CreateLike(directory_, "A.TGL", pointer, work), kAccessDenied);
  EXPECT_EQ(files_.Close(pointer), kDone);  // an open file's second name cannot be deleted
  EXPECT_EQ(ReadFile(dir_ / "A.PTR"), "0123456789");
  fs::remove(dir_ / "A.TGL");

  ASSERT_EQ(files_.Open(directory_, "A.PTR", 5, host::Access::kForUpdate, pointer), kDone);
  ASSERT_EQ(files_.CreateLike(directory_, "A.TGL", pointer, work), kDone);
  std::array<std::byte, 16> buffer{};
  std::size_t got = 0;
  std::uint64_t size = 0;
  EXPECT_EQ(files_.SizeOf(pointer, size), kDone);
  EXPECT_EQ(size, 10U);
  EXPECT_EQ(files_.ReadAt(pointer, 0, buffer, got), kDone);
  EXPECT_EQ(got, 10U);
  EXPECT_EQ(files_.ReadAt(pointer, 10, buffer, got), kDone);
  EXPECT_EQ(got, 0U);
  EXPECT_EQ(files_.WriteAt(work, 0, std::span(buffer).first(10)), kDone);
  EXPECT_EQ(files_.Sync(work, host::SyncMode::kStable), kDone);
  EXPECT_EQ(files_.Close(work), kDone);
  EXPECT_EQ(files_.Close(pointer), kDone);
  EXPECT_EQ(ReadFile(dir_ / "A.TGL"), "0123456789");
}

// ## While a run reads the pointer file, no other program may open it for writing (the board
// ## is refused, as file sharing refused it on DOS); reading it stays open to all.
TEST_F(WindowsFilesTest, NoOtherProgramWritesThePointerFileWhileARunReadsIt) {
  WriteFile(dir_ / "A.PTR", "records");
  auto openFor = [&](DWORD access) {
    HANDLE handle = ::CreateFileA(Name("A.PTR").c_str(), access,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = handle == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
    if (handle != INVALID_HANDLE_VALUE) {
      ::CloseHandle(handle);
    }
    return error;
  };
  File pointer;
  ASSERT_EQ(files_.Open(directory_, "A.PTR", 1, host::Access::kForUpdate, pointer), kDone);
  EXPECT_EQ(openFor(GENERIC_WRITE), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(openFor(GENERIC_READ), 0U);
  EXPECT_EQ(files_.Close(pointer), kDone);
  EXPECT_EQ(openFor(GENERIC_WRITE), 0U);
}

// ## A file held open is renamed by its handle, never onto a taken name (not even another name
// ## of the same file, which Wine would take for done and leave as it was); while it is held,
// ## under its old name or its new one, no other program opens it for writing, and a reader
// ## (zapmark-list) keeps nobody from writing or renaming it.
TEST_F(WindowsFilesTest, AnOpenFileIsRenamedByItsHandleOnlyOntoAFreeName) {
  WriteFile(dir_ / "A.PTR", "old");
  WriteFile(dir_ / "A.BKT", "previous");
  fs::create_hard_link(dir_ / "A.PTR", dir_ / "A.LNK");
  auto boardOpens = [&](const std::string& file) {
    HANDLE handle = ::CreateFileA(Name(file).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = handle == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
    if (handle != INVALID_HANDLE_VALUE) {
      ::CloseHandle(handle);
    }
    return error;
  };
  File reader;
  ASSERT_EQ(files_.Open(directory_, "A.PTR", 1, host::Access::kForReading, reader), kDone);
  EXPECT_EQ(boardOpens("A.PTR"), 0U);
  File pointer;
  ASSERT_EQ(files_.Open(directory_, "A.PTR", 1, host::Access::kForUpdate, pointer), kDone);
  EXPECT_EQ(files_.RenameOpen(directory_, pointer, "A.BKT"), kAccessDenied);
  EXPECT_EQ(files_.RenameOpen(directory_, pointer, "A.LNK"), kAccessDenied);
  EXPECT_EQ(ReadFile(dir_ / "A.BKT"), "previous");
  ASSERT_TRUE(fs::exists(dir_ / "A.PTR"));
  fs::remove(dir_ / "A.LNK");
  EXPECT_EQ(files_.Delete(directory_, "A.BKT"), kDone);
  EXPECT_EQ(files_.RenameOpen(directory_, pointer, "A.BKT"), kDone);
  EXPECT_FALSE(fs::exists(dir_ / "A.PTR"));
  EXPECT_EQ(boardOpens("A.BKT"), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  std::array<std::byte, 8> buffer{};
  std::size_t got = 0;
  EXPECT_EQ(files_.ReadAt(reader, 0, buffer, got), kDone);
  EXPECT_EQ(got, 3U);
  EXPECT_EQ(files_.Close(pointer), kDone);
  EXPECT_EQ(files_.Close(reader), kDone);
  EXPECT_EQ(boardOpens("A.BKT"), 0U);
  EXPECT_EQ(ReadFile(dir_ / "A.BKT"), "old");
}

// The publish by names asks whether the file it holds still bears a name: it does while any of
// its names stands, whichever the run opened it by.
TEST_F(WindowsFilesTest, AHeldFileBearsANameWhileAnyOfItsNamesStands) {
  WriteFile(dir_ / "A.PTR", "records");
  fs::create_hard_link(dir_ / "A.PTR", dir_ / "A.LNK");
  File pointer;
  ASSERT_EQ(files_.Open(directory_, "A.PTR", 1, host::Access::kForReading, pointer), kDone);
  Lock lock;
  ASSERT_EQ(files_.BeginWatch(pointer, lock), kDone);
  bool named = false;
  EXPECT_EQ(files_.StillNamed(lock, named), kDone);
  EXPECT_TRUE(named);
  fs::remove(dir_ / "A.LNK");
  named = false;
  EXPECT_EQ(files_.StillNamed(lock, named), kDone);
  EXPECT_TRUE(named);
  files_.Unlock(lock);
  EXPECT_EQ(files_.Close(pointer), kDone);
}

}  // namespace
}  // namespace host
