// ## A root run (and a root listing) in a board's tree works with the board's rights: the
// ## board's account cannot make it read, copy, change or show a file outside the board.
// ## Run as root with two accounts the test makes and removes: the board's, and another
// ## board's whose conference it must never reach.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <new>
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

// Every process of the account but `except`, found as any process of the board's would find
// them: /proc/PID/status, which everyone may read.
std::vector<pid_t> ProcessesOf(uid_t account, pid_t except) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) == 0) {
        if (std::stoul(line.substr(4)) == account && std::stoi(name) != except) {
          found.push_back(std::stoi(name));
        }
        break;
      }
    }
  }
  return found;
}

// ## A root job over two boards, the first of which does to its own run what its account may:
// ## stop it and hold it stopped, kill it, terminate it, while it keeps its pointer file open
// ## for writing (so the run waits for it), or once the run's pass has begun on a large file.
// ## The run ends within its wait budget and its pass, "in use" and nothing changed (its work
// ## file gone too), its process gone; the next board is done in time, and the board's next
// ## run too.
TEST_F(RootRunTest, ABoardCannotHoldUpARootJob) {
  struct Case {
    const char* name;
    int signal;
    bool inThePass;  // the board acts once the work file shows, not while it holds its file open
  };
  const Case cases[] = {
      {"the board stops its run and holds it stopped", SIGSTOP, false},
      {"the board kills its run", SIGKILL, false},
      {"the board terminates its run", SIGTERM, false},
      {"the board stops its run in the pass and holds it stopped", SIGSTOP, true},
  };
  std::vector<std::int32_t> many;
  for (std::int32_t n = 1; n <= 400'000; ++n) {  // about 63 MB: a pass the board can catch
    many.push_back(n);
  }
  const std::string large = MakeRecords(many);
  // The bound: the wait budget (30 s), the moment to say so, and a small pass's time.
  const auto bound = std::chrono::seconds(30 + 5 + 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& before = c.inThePass ? large : records_;
    WriteFile(a_ / "MWORK" / "M0012.PTR", before);
    pid_t board = ::fork();
    ASSERT_GE(board, 0);
    if (board == 0) {
      if (::setgroups(0, nullptr) != 0 ||
          ::setresgid(board_.gid(), board_.gid(), board_.gid()) != 0 ||
          ::setresuid(board_.uid(), board_.uid(), board_.uid()) != 0) {
        ::_exit(1);
      }
      if (!c.inThePass &&
          ::open((a_ / "MWORK" / "M0012.PTR").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) < 0) {
        ::_exit(1);
      }
      std::vector<pid_t> runs;
      while ((runs = ProcessesOf(board_.uid(), ::getpid())).empty()) {
        ::usleep(c.inThePass ? 100 : 5000);
      }
      if (c.inThePass) {
        std::error_code none;
        while (fs::file_size(a_ / "MWORK" / "M0012.TGL", none) == 0 || none) {
          ::usleep(100);
        }
      } else {
        ::sleep(1);  // the run has shown that it waits
      }
      for (;;) {
        for (pid_t run : ProcessesOf(board_.uid(), ::getpid())) {
          ::kill(run, c.signal);
        }
        ::usleep(100'000);
      }
    }
    const auto start = std::chrono::steady_clock::now();
    BinaryRun run =
        RunBinary("/usr/bin/timeout", {"-s", "KILL", "60", ZapmarkBinaryPath(), "/D:" + a_.string(),
                                       "/C:12", "/M:0", "/F:P", "/S:1"});
    const auto first = std::chrono::steady_clock::now() - start;
    std::vector<pid_t> left = ProcessesOf(board_.uid(), board);
    BinaryRun next = RunZapmarkBinary({"/D:" + b_.string(), "/C:12", "/M:0", "/F:P", "/S:1"});
    const auto job = std::chrono::steady_clock::now() - start;
    ::kill(board, SIGKILL);
    ::waitpid(board, nullptr, 0);
    std::cout << c.name << ": the run ended " << run.status << " after "
              << std::chrono::duration<double>(first).count() << " s; the job took "
              << std::chrono::duration<double>(job).count() << " s\n";
    EXPECT_EQ(run.status, 9);
    EXPECT_EQ(run.console,
              kBanner +
                  (c.inThePass ? "" : "Conference 12 is in use; waiting up to 30 seconds.\r\n") +
                  kBell + "Error: Conference in use - 12\r\n\r\n");
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_LT(first, bound) << "the board held the run past its bound";
    EXPECT_TRUE(left.empty()) << "the run's process outlived the run";
    EXPECT_TRUE(ReadFile(a_ / "MWORK" / "M0012.PTR") == before) << "the pointer file changed";
    // What the run left (its work file) is gone: the watcher tidied up with the board's rights.
    EXPECT_EQ(ListDirectory(a_ / "MWORK"), Names{"M0012.PTR"});
    EXPECT_EQ(next.status, 0) << next.console;
    EXPECT_LT(job, bound + std::chrono::seconds(5)) << "the next board was not done in time";
    WriteFile(b_ / "MWORK" / "M0012.PTR", others_);
    BinaryRun again = Zap();
    EXPECT_EQ(again.status, 6) << again.console << again.standardOutput;
    EXPECT_EQ(ListDirectory(a_ / "MWORK"), (Names{"M0012.BKT", "M0012.PTR"}));
    EXPECT_TRUE(ReadFile(a_ / "MWORK" / "M0012.BKT") == before);
    fs::remove(a_ / "MWORK" / "M0012.BKT");
  }
}

// ## Ctrl-C at the terminal reaches the root process and the run it watches alike; a run that
// ## its board holds stopped cannot act on it, so the root process ends it a moment later:
// ## "^C", 255, nothing changed, as ever.
TEST_F(RootRunTest, CtrlCEndsARunItsBoardHoldsStopped) {
  pid_t board = ::fork();
  ASSERT_GE(board, 0);
  if (board == 0) {
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(board_.gid(), board_.gid(), board_.gid()) != 0 ||
        ::setresuid(board_.uid(), board_.uid(), board_.uid()) != 0 ||
        ::open((a_ / "MWORK" / "M0012.PTR").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) < 0) {
      ::_exit(1);
    }
    for (;;) {
      for (pid_t run : ProcessesOf(board_.uid(), ::getpid())) {
        ::kill(run, SIGSTOP);
      }
      ::usleep(20'000);
    }
  }
  // The sysop, two seconds into the wait: Ctrl-C to both processes, as a terminal sends it.
  std::chrono::steady_clock::time_point pressed;
  std::thread sysop([&] {
    std::vector<pid_t> runs;
    while ((runs = ProcessesOf(board_.uid(), board)).empty()) {
      ::usleep(5000);
    }
    ::sleep(2);
    std::ifstream status("/proc/" + std::to_string(runs[0]) + "/status");
    std::string line;
    pid_t watcher = -1;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        watcher = std::stoi(line.substr(5));
      }
    }
    pressed = std::chrono::steady_clock::now();
    ::kill(watcher, SIGINT);
    ::kill(runs[0], SIGINT);
  });
  BinaryRun run =
      RunBinary("/usr/bin/timeout", {"-s", "KILL", "60", ZapmarkBinaryPath(), "/D:" + a_.string(),
                                     "/C:12", "/M:0", "/F:P", "/S:1"});
  const auto ended = std::chrono::steady_clock::now();
  sysop.join();
  ::kill(board, SIGKILL);
  ::waitpid(board, nullptr, 0);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.console,
            kBanner + "Conference 12 is in use; waiting up to 30 seconds.\r\n" + "^C\r\n");
  EXPECT_LT(ended - pressed, std::chrono::seconds(4)) << "the break waited for the bound";
  EXPECT_EQ(ReadFile(a_ / "MWORK" / "M0012.PTR"), records_);
}

// ## A root run that acts as the board and ends by itself ends with its own status and its own
// ## console, at once, however it was started (here also by a shell that ignores SIGCHLD, which
// ## bash passes on to the program it runs).
TEST_F(RootRunTest, ARootRunThatEndsByItselfKeepsItsStatus) {
  const std::string line = "/D:" + a_.string() + " /C:12 /M:99 /F:P /S:1";
  for (const char* start : {"", "trap '' CHLD; "}) {
    SCOPED_TRACE(start);
    const auto began = std::chrono::steady_clock::now();
    BinaryRun run = RunBinary(
        "/bin/bash", {"-c", std::string(start) + "exec " + ZapmarkBinaryPath() + " " + line});
    EXPECT_EQ(run.status, 8);
    EXPECT_EQ(run.console, kBanner + kBell + "Error: Message number not found - 99\r\n\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(ReadFile(a_ / "MWORK" / "M0012.PTR"), records_);
  }
}

// ## The sysop's Ctrl-Z stops the root process and the run it watches alike, here in the run's
// ## pass for 40 seconds, longer than the run's bound: the time the root process itself stood
// ## stopped is not the run's, so once continued the run completes.
TEST_F(RootRunTest, CtrlZAtTheTerminalIsNotTheRunsTime) {
  std::vector<std::int32_t> many;
  for (std::int32_t n = 1; n <= 400'000; ++n) {  // about 63 MB: a pass the test can catch
    many.push_back(n);
  }
  const std::string large = MakeRecords(many);
  WriteFile(a_ / "MWORK" / "M0012.PTR", large);
  std::atomic<bool> stopped = false;
  std::thread sysop([&] {
    std::vector<pid_t> runs;
    while ((runs = ProcessesOf(board_.uid(), -1)).empty()) {
      ::usleep(100);
    }
    std::error_code none;
    while (fs::file_size(a_ / "MWORK" / "M0012.TGL", none) == 0 || none) {
      ::usleep(100);
    }
    std::ifstream status("/proc/" + std::to_string(runs[0]) + "/status");
    std::string line;
    pid_t watcher = -1;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        watcher = std::stoi(line.substr(5));
      }
    }
    ::kill(watcher, SIGTSTP);
    ::kill(runs[0], SIGTSTP);
    stopped = true;
    ::sleep(40);
    ::kill(watcher, SIGCONT);
    ::kill(runs[0], SIGCONT);
  });
  BinaryRun run =
      RunBinary("/usr/bin/timeout", {"-s", "KILL", "90", ZapmarkBinaryPath(), "/D:" + a_.string(),
                                     "/C:12", "/M:0", "/F:P", "/S:1"});
  sysop.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(run.status, 6) << run.console;
  EXPECT_EQ(run.console, Completed("The P message flag in conference 12 are now set to ON", true));
  EXPECT_TRUE(ReadFile(a_ / "MWORK" / "M0012.BKT") == large);
}

}  // namespace
