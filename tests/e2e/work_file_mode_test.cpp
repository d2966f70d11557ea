// ## The work file is closed to every account but the run's own until its owner and mode are
// ## the pointer file's: a third account that opens it again and again while runs complete on
// ## a conference only its owner may read never gets it open. Run as root, with two accounts
// ## the test makes and removes: the board's and a third one's.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "support/account.h"
#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// A process of the third account's that opens the work file as fast as it can, counting the
// opens that succeed, until it is killed.
class WorkFileOpener {
 public:
  WorkFileOpener(const fs::path& work, const Account& account) {
    counts_ = static_cast<std::atomic<long>*>(::mmap(nullptr, 2 * sizeof(std::atomic<long>),
                                                     PROT_READ | PROT_WRITE,
                                                     MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (counts_ == MAP_FAILED) {
      throw std::runtime_error("mmap failed");
    }
    new (&counts_[0]) std::atomic<long>(0);
    new (&counts_[1]) std::atomic<long>(0);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 ||
          ::setresgid(account.gid(), account.gid(), account.gid()) != 0 ||
          ::setresuid(account.uid(), account.uid(), account.uid()) != 0) {
        ::_exit(1);
      }
      for (;;) {
        ++counts_[1];
        int fd = ::open(work.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          ++counts_[0];
          ::close(fd);
        }
      }
    }
  }
  WorkFileOpener(const WorkFileOpener&) = delete;
  WorkFileOpener& operator=(const WorkFileOpener&) = delete;
  ~WorkFileOpener() {
    Stop();
    ::munmap(counts_, 2 * sizeof(std::atomic<long>));
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0) {
      }
      pid_ = -1;
    }
  }
  long opened() const { return counts_[0]; }
  long tried() const { return counts_[1]; }

 private:
  pid_t pid_ = -1;
  std::atomic<long>* counts_ = nullptr;
};

TEST(WorkFileModeTest, AThirdAccountNeverOpensTheWorkFileOfA0600Conference) {
  if (::geteuid() != 0) {
    if (std::getenv("ZAPMARK_REQUIRE_MATRIX") != nullptr || std::getenv("CI") != nullptr) {
      FAIL() << "the third account needs root to be made (CI must run it)";
    }
    GTEST_SKIP() << "skipped: the accounts need root";
  }
  // Names of this process's own: tests run side by side, each making and removing its accounts.
  Account board("zmowner" + std::to_string(::getpid()));
  Account third("zmthird" + std::to_string(::getpid()));
  ASSERT_TRUE(board.exists() && third.exists()) << "useradd failed";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  fs::path bbs = dir.path() / "bbs";
  fs::path mwork = bbs / "MWORK";
  fs::create_directories(mwork);
  std::vector<int> ids(3000);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[i] = static_cast<int>(i + 1);
  }
  const std::string records = MakeRecords(ids);
  const fs::path pointer = mwork / "M0012.PTR";
  WriteFile(pointer, records);
  for (const fs::path& path : {bbs, mwork}) {
    ASSERT_EQ(::chown(path.c_str(), board.uid(), board.gid()), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chown(pointer.c_str(), board.uid(), board.gid()), 0);
  ASSERT_EQ(::chmod(pointer.c_str(), 0600), 0);
  for (const Account* account : {&board, &third}) {
    std::string unreachable = CannotReach(*account, mwork);
    ASSERT_TRUE(unreachable.empty()) << unreachable;
  }

  // Root's runs, and the board's own, each toggling the flag back and forth.
  struct Runner {
    const char* name;
    const Account* as;  // nullptr: root
  };
  for (const Runner& runner : {Runner{"root", nullptr}, Runner{"the board", &board}}) {
    SCOPED_TRACE(runner.name);
    WorkFileOpener opener(mwork / "M0012.TGL", third);
    std::map<int, int> statuses;
    const int runs = 150;
    for (int i = 0; i < runs; ++i) {
      std::vector<std::string> arguments = {"/D:" + bbs.string(), "/C:12", "/M:0", "/F:P", "/S:2"};
      BinaryRun run =
          runner.as == nullptr ? RunZapmarkBinary(arguments) : RunBinary("/usr/bin/setpriv", [&] {
            std::vector<std::string> line = {"--reuid=" + std::to_string(runner.as->uid()),
                                             "--regid=" + std::to_string(runner.as->gid()),
                                             "--clear-groups", ZapmarkBinaryPath()};
            line.insert(line.end(), arguments.begin(), arguments.end());
            return line;
          }());
      ++statuses[run.status];
    }
    opener.Stop();
    std::cout << runner.name << "'s " << runs << " runs: the third account tried " << opener.tried()
              << " opens of the work file, " << opener.opened() << " opened; statuses";
    for (const auto& [status, count] : statuses) {
      std::cout << " " << status << ":" << count;
    }
    std::cout << "\n";
    EXPECT_EQ(statuses[0] + statuses[6], runs) << "every run completes";
    EXPECT_GT(opener.tried(), runs) << "the third account did not try";
    EXPECT_EQ(opener.opened(), 0) << "the third account opened the work file";
    struct stat status {};
    ASSERT_EQ(::stat(pointer.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, board.uid());
    EXPECT_EQ(status.st_mode & 07777, 0600U);
    ASSERT_EQ(::stat((mwork / "M0012.BKT").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600U);
  }
  EXPECT_EQ(ReadFile(pointer).size(), records.size());
}

}  // namespace
