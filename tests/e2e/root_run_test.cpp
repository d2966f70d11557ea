// ## A root run (and a root listing) in a board's tree works with the board's rights: the
// ## board's account cannot make it read, copy, change or show a file outside the board.
// ## Run as root with two accounts the test makes and removes: the board's, and another
// ## board's whose conference it must never reach.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/conference_test.h"
#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// An account of the test's own, made for it and removed after it.
class Account {
 public:
  explicit Account(const std::string& name) : name_(name) {
    if (::getpwnam(name.c_str()) == nullptr) {
      made_ =
          RunBinary("/usr/sbin/useradd", {"-M", "-N", "-s", "/usr/sbin/nologin", name}).status == 0;
    }
    const passwd* account = ::getpwnam(name.c_str());
    if (account != nullptr) {
      uid_ = account->pw_uid;
      gid_ = account->pw_gid;
    }
  }
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  ~Account() {
    if (made_) {
      static_cast<void>(RunBinary("/usr/sbin/userdel", {name_}));
    }
  }
  bool exists() const { return uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

void Own(const fs::path& path, const Account& account, mode_t mode) {
  ASSERT_EQ(::lchown(path.c_str(), account.uid(), account.gid()), 0) << path;
  if (!fs::is_symlink(path)) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
}

struct FileState {
  std::string bytes;
  uid_t owner;
  mode_t mode;
  bool operator==(const FileState&) const = default;
};

// Every file under a directory as it stands, links not followed.
std::map<std::string, FileState> Snapshot(const fs::path& root) {
  std::map<std::string, FileState> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    std::string bytes = S_ISREG(status.st_mode) ? ReadFile(entry.path()) : "";
    files[entry.path().string()] = {bytes, status.st_uid, status.st_mode};
  }
  return files;
}

class RootRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (std::getenv("ZAPMARK_REQUIRE_MATRIX") != nullptr || std::getenv("CI") != nullptr) {
        FAIL() << "a root run needs root (CI must run it)";
      }
      GTEST_SKIP() << "skipped: a root run needs root";
    }
    ASSERT_TRUE(board_.exists() && other_.exists()) << "useradd failed";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // The board: its directories and files its account's. The other board: closed to all.
    fs::create_directories(a_ / "MWORK");
    fs::create_directories(b_ / "MWORK");
    WriteFile(a_ / "MWORK" / "M0012.PTR", records_);
    WriteFile(b_ / "MWORK" / "M0012.PTR", others_);
    WriteFile(b_ / "MWORK" / "M0012.BKT", others_);
    WriteFile(secret_, others_);
    Own(a_.parent_path(), root_, 0755);
    Own(b_.parent_path(), root_, 0755);
    Own(a_, board_, 0755);
    Own(a_ / "MWORK", board_, 0755);
    Own(a_ / "MWORK" / "M0012.PTR", board_, 0644);
    Own(b_, other_, 0700);
    Own(b_ / "MWORK", other_, 0700);
    Own(b_ / "MWORK" / "M0012.PTR", other_, 0600);
    Own(b_ / "MWORK" / "M0012.BKT", other_, 0600);
    Own(secret_, root_, 0600);
    outside_ = Snapshot(b_.parent_path());
  }
  BinaryRun Zap() {
    return RunZapmarkBinary({"/D:" + a_.string(), "/C:12", "/M:0", "/F:P", "/S:1"});
  }
  BinaryRun List() { return RunBinary(ZapmarkListBinaryPath(), {a_.string(), "12"}); }
  void ExpectOutsideUnchanged() {
    EXPECT_EQ(Snapshot(b_.parent_path()), outside_) << "the other board changed";
    EXPECT_EQ(ReadFile(secret_), others_) << "root's file changed";
  }
  std::string Refused() const {
    return kBanner + kBell + "Error: Unable to open conference pointer file - " +
           UpperCase(a_.string()) + "\\MWORK\\M0012.PTR\r\n\r\n";
  }

  TempDir dir_;
  Account root_{"root"};
  // Names of this process's own: tests run side by side, each making and removing its accounts.
  Account board_{"zmboard" + std::to_string(::getpid())};
  Account other_{"zmother" + std::to_string(::getpid())};
  fs::path a_ = dir_ / "a" / "bbs";
  fs::path b_ = dir_ / "b" / "bbs";
  fs::path secret_ = dir_ / "secret";
  std::string records_ = MakeRecords({1, 2, 3});
  std::string others_ = MakeRecords({7, 8, 9, 10});
  std::map<std::string, FileState> outside_;
};

// ## The board's own conference, run by root: done as ever, and every file stays the board's.
TEST_F(RootRunTest, TheBoardsOwnConferenceIsRunAsEver) {
  BinaryRun run = Zap();
  EXPECT_EQ(run.status, 6);
  EXPECT_EQ(run.console, Completed("The P message flag in conference 12 are now set to ON", true));
  std::string expected = records_;
  for (std::size_t i = 0; i < 3; ++i) {
    SetField16(expected, i, kPrivate, 1);
  }
  EXPECT_EQ(ReadFile(a_ / "MWORK" / "M0012.PTR"), expected);
  EXPECT_EQ(ReadFile(a_ / "MWORK" / "M0012.BKT"), records_);
  for (const char* name : {"M0012.PTR", "M0012.BKT"}) {
    struct stat status {};
    ASSERT_EQ(::stat((a_ / "MWORK" / name).c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, board_.uid()) << name;
  }
}

// ## What the board's account can put in its tree, and what a root run and a root listing do
// ## with it: nothing outside the board is read, copied, changed or shown.
TEST_F(RootRunTest, NothingOutsideTheBoardIsReadCopiedOrChanged) {
  struct Attack {
    const char* name;
    std::function<void()> make;
  };
  const Attack attacks[] = {
      {"MWORK a link to the other board's MWORK",
       [&] {
         fs::remove_all(a_ / "MWORK");
         fs::create_directory_symlink(b_ / "MWORK", a_ / "MWORK");
         Own(a_ / "MWORK", board_, 0);
       }},
      {"the pointer file a link to a file of root's",
       [&] {
         fs::remove(a_ / "MWORK" / "M0012.PTR");
         fs::create_symlink(secret_, a_ / "MWORK" / "M0012.PTR");
         Own(a_ / "MWORK" / "M0012.PTR", board_, 0);
       }},
      {"the pointer file a link to the other board's",
       [&] {
         fs::remove(a_ / "MWORK" / "M0012.PTR");
         fs::create_symlink(b_ / "MWORK" / "M0012.PTR", a_ / "MWORK" / "M0012.PTR");
         Own(a_ / "MWORK" / "M0012.PTR", board_, 0);
       }},
      {"the pointer file a link to a file of root's, with a default ACL on MWORK that would "
       "let the board read every new file",
       [&] {
         fs::remove(a_ / "MWORK" / "M0012.PTR");
         fs::create_symlink(secret_, a_ / "MWORK" / "M0012.PTR");
         Own(a_ / "MWORK" / "M0012.PTR", board_, 0);
         ASSERT_EQ(RunBinary("/usr/bin/setfacl",
                             {"-d", "-m", "u:" + std::to_string(board_.uid()) + ":rwx",
                              (a_ / "MWORK").string()})
                       .status,
                   0)
             << "setfacl (package acl) is needed";
       }},
      {"the pointer file a link to the kernel's log, which blocks a reader of root's",
       [&] {
         fs::remove(a_ / "MWORK" / "M0012.PTR");
         fs::create_symlink("/proc/kmsg", a_ / "MWORK" / "M0012.PTR");
         Own(a_ / "MWORK" / "M0012.PTR", board_, 0);
       }},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    attack.make();
    BinaryRun run = Zap();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.console, Refused());
    EXPECT_EQ(run.standardOutput, "");
    BinaryRun listing = List();
    EXPECT_EQ(listing.status, 1);
    EXPECT_EQ(listing.standardOutput, "") << "the listing showed another's records";
    ExpectOutsideUnchanged();
    if (!fs::is_symlink(a_ / "MWORK")) {
      EXPECT_EQ(ListDirectory(a_ / "MWORK"), Names{"M0012.PTR"}) << "a copy was left";
    }
    // Back to the board as it was, for the next attack.
    fs::remove_all(a_ / "MWORK");
    fs::create_directory(a_ / "MWORK");
    WriteFile(a_ / "MWORK" / "M0012.PTR", records_);
    Own(a_ / "MWORK", board_, 0755);
    Own(a_ / "MWORK" / "M0012.PTR", board_, 0644);
  }
}

// ## Whether a file of root's exists is not told: a link to one that exists and to one that
// ## does not give the same refusal and the same listing error.
TEST_F(RootRunTest, ARefusalTellsNothingOfRootsFiles) {
  fs::path hidden = dir_ / "hidden";
  fs::create_directory(hidden);
  Own(hidden, root_, 0700);
  WriteFile(hidden / "there", others_);
  std::vector<BinaryRun> runs;
  std::vector<BinaryRun> listings;
  for (const char* name : {"there", "not-there"}) {
    fs::remove(a_ / "MWORK" / "M0012.PTR");
    fs::create_symlink(hidden / name, a_ / "MWORK" / "M0012.PTR");
    Own(a_ / "MWORK" / "M0012.PTR", board_, 0);
    runs.push_back(Zap());
    listings.push_back(List());
  }
  EXPECT_EQ(runs[0].status, 2);
  EXPECT_EQ(runs[0].console, Refused());
  EXPECT_EQ(runs[1].console, runs[0].console);
  EXPECT_EQ(listings[1].status, listings[0].status);
  EXPECT_EQ(listings[1].console, listings[0].console);
}

// ## A link to a set-user-ID program of root's, which the board may read but not write: the
// ## board could not replace it, so neither can the run; no copy of it, and nothing in the
// ## board's tree is root's or set-ID.
TEST_F(RootRunTest, ACopyOfASetUserIdFileIsNeitherRootsNorSetUserId) {
  fs::path program = dir_ / "program";
  WriteFile(program, records_);
  Own(program, root_, 04755);
  fs::remove(a_ / "MWORK" / "M0012.PTR");
  fs::create_symlink(program, a_ / "MWORK" / "M0012.PTR");
  Own(a_ / "MWORK" / "M0012.PTR", board_, 0);
  BinaryRun run = Zap();
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.console, Refused());
  for (const auto& entry : fs::directory_iterator(a_ / "MWORK")) {
    struct stat status {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
    EXPECT_NE(status.st_uid, 0U) << entry.path() << " is root's";
    EXPECT_EQ(status.st_mode & 07000, 0U) << entry.path() << " carries set-ID bits";
  }
  EXPECT_EQ(ReadFile(program), records_);
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::set_uid, fs::perms::set_uid);
}

// ## A directory of root's that the board's group may write: the run acts as the pointer
// ## file's owner; with a pointer file of root's there it stays root, but a link in its place
// ## is not followed.
TEST_F(RootRunTest, ARootDirectoryAGroupMayWriteActsAsThePointerFilesOwner) {
  Own(a_ / "MWORK", root_, 0775);
  ASSERT_EQ(::chown((a_ / "MWORK").c_str(), 0, board_.gid()), 0);
  BinaryRun run = Zap();
  EXPECT_EQ(run.status, 6) << run.console << run.standardOutput;
  struct stat status {};
  ASSERT_EQ(::stat((a_ / "MWORK" / "M0012.PTR").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, board_.uid());

  Own(a_ / "MWORK" / "M0012.PTR", root_, 0644);
  run = Zap();
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(::stat((a_ / "MWORK" / "M0012.PTR").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0U);

  fs::remove(a_ / "MWORK" / "M0012.PTR");
  fs::create_symlink(secret_, a_ / "MWORK" / "M0012.PTR");
  ASSERT_EQ(::lchown((a_ / "MWORK" / "M0012.PTR").c_str(), 0, 0), 0);  // as if root's
  run = Zap();
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.console, Refused());
  EXPECT_EQ(run.standardOutput, "");
  ExpectOutsideUnchanged();
}

// ## The board's account exchanges its MWORK with a link to the other board's, again and
// ## again, while root runs: no run ever reaches the other board.
TEST_F(RootRunTest, AnMworkExchangedWithALinkDuringRunsNeverRedirectsOne) {
  fs::path link = a_ / "MWORK.link";
  fs::create_directory_symlink(b_ / "MWORK", link);
  Own(link, board_, 0);
  std::atomic<bool> stop = false;
  std::atomic<long> exchanges = 0;
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, (a_ / "MWORK").c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) ==
          0) {
        ++exchanges;
      }
    }
  });
  std::map<int, int> statuses;
  const int runs = 300;
  for (int i = 0; i < runs; ++i) {
    BinaryRun run = RunZapmarkBinary(
        {"/D:" + a_.string(), "/C:12", "/M:0", "/F:P", "/S:" + std::to_string(i % 3)});
    ++statuses[run.status];
  }
  stop = true;
  swapper.join();
  bool unchanged = Snapshot(b_.parent_path()) == outside_;
  ExpectOutsideUnchanged();
  std::cout << "MWORK exchanged with a link " << exchanges << " times during " << runs
            << " root runs; statuses";
  for (const auto& [status, count] : statuses) {
    std::cout << " " << status << ":" << count;
  }
  std::cout << "; the other board " << (unchanged ? "unchanged" : "CHANGED") << "\n";
  EXPECT_GT(statuses[2], 0) << "no run met the link: the race was not run";
}

// ## The board's account opens the work file again and again while root runs copy a file
// ## only root's group may read, in a set-group-ID MWORK whose group is the board's: no open
// ## ever gets the copy, since a run never reads what the board may not.
TEST_F(RootRunTest, AnOpenOfTheWorkFileDuringRootRunsNeverGetsAnotherFile) {
  fs::path guarded = dir_ / "guarded";
  WriteFile(guarded, others_);
  Own(guarded, root_, 0640);
  ASSERT_EQ(::chown((a_ / "MWORK").c_str(), board_.uid(), board_.gid()), 0);
  ASSERT_EQ(::chmod((a_ / "MWORK").c_str(), 02775), 0);
  fs::remove(a_ / "MWORK" / "M0012.PTR");
  fs::create_symlink(guarded, a_ / "MWORK" / "M0012.PTR");
  Own(a_ / "MWORK" / "M0012.PTR", board_, 0);

  // The board's process, counting its opens and the ones that got the guarded bytes.
  auto* counts = static_cast<std::atomic<long>*>(::mmap(nullptr, 2 * sizeof(std::atomic<long>),
                                                        PROT_READ | PROT_WRITE,
                                                        MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(static_cast<void*>(counts), MAP_FAILED);
  new (&counts[0]) std::atomic<long>(0);
  new (&counts[1]) std::atomic<long>(0);
  fs::path work = a_ / "MWORK" / "M0012.TGL";
  pid_t racer = ::fork();
  if (racer == 0) {
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(board_.gid(), board_.gid(), board_.gid()) != 0 ||
        ::setresuid(board_.uid(), board_.uid(), board_.uid()) != 0) {
      ::_exit(1);
    }
    char buffer[64];
    for (;;) {
      int fd = ::open(work.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        // Held open a moment, as the board would, until the run has written into it.
        ++counts[0];
        ::usleep(3000);
        if (::pread(fd, buffer, sizeof buffer, 0) > 0) {
          ++counts[1];
        }
        ::close(fd);
      }
    }
  }
  std::map<int, int> statuses;
  const int runs = 200;
  for (int i = 0; i < runs; ++i) {
    ++statuses[Zap().status];
  }
  ::kill(racer, SIGKILL);
  ::waitpid(racer, nullptr, 0);
  long opened = counts[0];
  long read = counts[1];
  ::munmap(counts, 2 * sizeof(std::atomic<long>));
  std::cout << "the board's opens of the work file during " << runs << " root runs: " << opened
            << " opened, " << read << " read bytes; statuses";
  for (const auto& [status, count] : statuses) {
    std::cout << " " << status << ":" << count;
  }
  std::cout << "\n";
  EXPECT_EQ(statuses[2], runs);
  EXPECT_EQ(opened, 0) << "the board opened a copy of a file it may not read";
  EXPECT_EQ(read, 0) << "the board read a copy of a file it may not read";
  ExpectOutsideUnchanged();
}

// ## Another account that may only read the board's conference takes every lock it can on the
// ## pointer file (and tries the lock file): a root run completes at once all the same. The
// ## reader is a child of the test's with the other account's IDs, holding its lock until it
// ## is killed.
class Reader {
 public:
  Reader(const Account& account, const fs::path& file, std::function<int(int)> take) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid()) != 0 ||
          ::setuid(account.uid()) != 0) {
        ::_exit(3);
      }
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      char result = static_cast<char>(fd < 0 ? 'o' : take(fd) == 0 ? 'y' : 'n');
      static_cast<void>(::write(ready[1], &result, 1));
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    if (::read(ready[0], &result_, 1) != 1) {
      result_ = '?';
    }
    ::close(ready[0]);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // 'y': it holds its lock; 'n': the lock was refused; 'o': the file would not open for it.
  char result() const { return result_; }

 private:
  pid_t pid_ = -1;
  char result_ = '?';
};

TEST_F(RootRunTest, AnotherAccountsLockOnAReadablePointerFileHoldsNoRunOff) {
  struct Row {
    const char* what;
    const char* file;
    char taken;  // what the reader gets
    std::function<int(int)> take;
  };
  auto fcntlLock = [](int fd) {
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &range);
  };
  std::vector<Row> rows = {
      {"a shared flock", "M0012.PTR", 'y', [](int fd) { return ::flock(fd, LOCK_SH | LOCK_NB); }},
      {"an exclusive flock", "M0012.PTR", 'y',
       [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }},
      {"an fcntl read lock", "M0012.PTR", 'y', fcntlLock},
      {"a read lease", "M0012.PTR", 'n', [](int fd) { return ::fcntl(fd, F_SETLEASE, F_RDLCK); }},
      {"an flock on the lock file", "M0012.LCK", 'o',
       [](int fd) { return ::flock(fd, LOCK_SH | LOCK_NB); }},
  };
  ASSERT_EQ(Zap().status, 6);  // the first run makes the lock file
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string before = ReadFile(a_ / "MWORK" / "M0012.PTR");
    Reader reader(other_, a_ / "MWORK" / row.file, row.take);
    ASSERT_EQ(reader.result(), row.taken);
    auto start = std::chrono::steady_clock::now();
    BinaryRun run = Zap();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.console, Completed("The P message flag in conference 12 are now set to ON"));
    EXPECT_LT(took, std::chrono::seconds(5)) << "the run waited for the reader";
    EXPECT_EQ(ReadFile(a_ / "MWORK" / "M0012.BKT"), before);
  }
  ExpectOutsideUnchanged();
}

// ## The lock file as the runs make it: the pointer file's owner and group, open to nobody who
// ## may not write the pointer file, kept across runs; one that others could open, or that is
// ## not a regular file, is replaced (a reader that opened it before keeps no run off), and
// ## what it led to is left as it was.
TEST_F(RootRunTest, TheLockFileOpensOnlyToThePointerFilesWriters) {
  fs::path lock = a_ / "MWORK" / "M0012.LCK";
  struct Made {
    mode_t pointer;
    mode_t lock;
  };
  for (Made made : {Made{0644, 0600}, Made{0664, 0660}, Made{0600, 0600}, Made{0666, 0660}}) {
    SCOPED_TRACE(std::to_string(made.pointer));
    fs::remove(lock);
    ASSERT_EQ(::chmod((a_ / "MWORK" / "M0012.PTR").c_str(), made.pointer), 0);
    ASSERT_EQ(Zap().status, made.pointer == 0644 ? 6 : 0);
    struct stat status {};
    ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, made.lock);
    EXPECT_EQ(status.st_uid, board_.uid());
    EXPECT_EQ(status.st_gid, board_.gid());
    ino_t first = status.st_ino;
    ASSERT_EQ(Zap().status, 0);
    ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
    EXPECT_EQ(status.st_ino, first) << "a sound lock file is kept";
  }
  ASSERT_EQ(::chmod((a_ / "MWORK" / "M0012.PTR").c_str(), 0644), 0);

  struct Planted {
    const char* what;
    std::function<void()> plant;
  };
  std::vector<Planted> planted = {
      {"open to everyone", [&] { WriteFile(lock, ""), Own(lock, board_, 0666); }},
      {"open to a group that may not write the pointer file",
       [&] {
         WriteFile(lock, "");
         ASSERT_EQ(::chown(lock.c_str(), board_.uid(), other_.gid()), 0);
         ASSERT_EQ(::chmod(lock.c_str(), 0660), 0);
       }},
      {"a link to root's file", [&] { fs::create_symlink(secret_, lock); }},
      {"a second name of root's file", [&] { fs::create_hard_link(secret_, lock); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0); }},
      {"a directory", [&] { fs::create_directory(lock), Own(lock, board_, 0777); }},
  };
  for (const Planted& row : planted) {
    SCOPED_TRACE(row.what);
    fs::remove(lock);
    row.plant();
    struct stat secret {};
    ASSERT_EQ(::stat(secret_.c_str(), &secret), 0);
    // A reader that opened the planted file (where it can) holds an flock on it.
    std::optional<Reader> reader;
    if (fs::is_regular_file(fs::symlink_status(lock)) && row.what[0] == 'o') {
      reader.emplace(other_, lock, [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); });
      ASSERT_EQ(reader->result(), 'y');
    }
    auto start = std::chrono::steady_clock::now();
    BinaryRun run = Zap();
    EXPECT_EQ(run.status, 0) << run.console;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    struct stat status {};
    ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600);
    EXPECT_EQ(status.st_uid, board_.uid());
    EXPECT_EQ(status.st_nlink, 1u);
    struct stat after {};
    ASSERT_EQ(::stat(secret_.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, secret.st_mode) << "root's file was changed";
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(ReadFile(secret_), others_);
    Names names = ListDirectory(a_ / "MWORK");
    EXPECT_EQ(names, (Names{"M0012.BKT", "M0012.PTR"})) << "something was left beside them";
  }
  ExpectOutsideUnchanged();
}

// ## --check names the holder of the runs' lock.
TEST_F(RootRunTest, TheCheckNamesTheHolderOfTheLockFile) {
  ASSERT_EQ(Zap().status, 6);
  Reader holder(board_, a_ / "MWORK" / "M0012.LCK",
                [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); });
  ASSERT_EQ(holder.result(), 'y');
  BinaryRun check = RunBinary(ZapmarkListBinaryPath(), {"--check", a_.string(), "12"});
  EXPECT_NE(check.standardOutput.find("the conference is held by another run"), std::string::npos)
      << check.standardOutput;
  EXPECT_NE(check.standardOutput.find(", process "), std::string::npos) << check.standardOutput;
}

}  // namespace
