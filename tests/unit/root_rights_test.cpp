// A process started as root decides whose rights it acts with, and takes them, in steps of its
// own: the decision walks no further than root's own directories and changes no rights, the
// change is the step after it, and the directory's open goes on from where the decision
// stopped, with the rights taken. Each case runs in a process of its own, since rights once
// taken are taken for good.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "host/native.h"
#include "support/account.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// What a case's process ends with: 0 where every look held, otherwise the number of the first
// that did not.
int InOwnProcess(const std::function<int()>& steps) {
  pid_t child = ::fork();
  if (child < 0) {
    return -1;
  }
  if (child == 0) {
    ::_exit(steps());
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

class RootRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (std::getenv("CI") != nullptr) {
        FAIL() << "the change of a root process's rights needs root (CI must run it)";
      }
      GTEST_SKIP() << "skipped: the change of a root process's rights needs root";
    }
    ASSERT_TRUE(board_.exists() && other_.exists()) << "useradd failed";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // The board's tree below a directory of root's; root's own directory; the other board's
    // tree, closed to all; and a board below a directory of root's that is closed to it.
    for (const fs::path& tree : {board_tree_, roots_tree_, other_tree_, closed_tree_}) {
      fs::create_directories(tree / "MWORK");
    }
    Own(board_tree_, board_, 0755);
    Own(board_tree_ / "MWORK", board_, 0755);
    Own(other_tree_, other_, 0700);
    Own(other_tree_ / "MWORK", other_, 0700);
    Own(closed_tree_.parent_path(), root_, 0700);
    Own(closed_tree_, board_, 0755);
    Own(closed_tree_ / "MWORK", board_, 0755);
    std::string unreachable = CannotReach(board_, board_tree_ / "MWORK");
    ASSERT_TRUE(unreachable.empty()) << unreachable;
  }
  static void Own(const fs::path& path, const Account& account, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), account.uid(), account.gid()), 0) << path;
    if (!fs::is_symlink(path)) {
      ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
  }

  // As a run does, in a process of its own: the decision on the directory, which must name the
  // board, the board's rights taken, and the directory opened; 0 where the open gives
  // `expected`.
  int DecideTakeAndOpen(const std::string& directory, host::DosError expected) const {
    return InOwnProcess([&] {
      host::NativeFileSystem files;
      std::optional<host::Account> board = files.Can().root->BoardAccount(directory, "M0012.PTR");
      if (!board || board->user != board_.uid()) {
        return 1;
      }
      if (files.Can().root->Take(*board) != host::kDone) {
        return 2;
      }
      host::Directory opened;
      return files.OpenDirectory(directory, opened) == expected ? 0 : 3;
    });
  }

  TempDir dir_;
  Account root_{"root"};
  Account board_{"zmrights" + std::to_string(::getpid())};
  Account other_{"zmrightx" + std::to_string(::getpid())};
  fs::path board_tree_ = dir_ / "a" / "bbs";
  fs::path roots_tree_ = dir_ / "r" / "bbs";
  fs::path other_tree_ = dir_ / "b" / "bbs";
  fs::path closed_tree_ = dir_ / "c" / "bbs";
};

// The decision names the board and leaves the process root; the change is the next step, and
// the directory then opens with the board's rights.
TEST_F(RootRightsTest, TheDecisionChangesNoRightsAndTheChangeIsAStepOfItsOwn) {
  std::string directory = (board_tree_ / "MWORK").string();
  EXPECT_EQ(InOwnProcess([&] {
              host::NativeFileSystem files;
              host::RootRights* root = files.Can().root;
              if (root == nullptr) {
                return 1;
              }
              std::optional<host::Account> board = root->BoardAccount(directory, "M0012.PTR");
              if (!board || board->user != board_.uid()) {
                return 2;
              }
              if (::geteuid() != 0 || !root->ActingFor().empty()) {
                return 3;
              }
              if (root->Take(*board) != host::kDone || ::geteuid() != board_.uid() ||
                  ::getuid() != board_.uid() || root->ActingFor() != board_.name()) {
                return 4;
              }
              host::Directory opened;
              if (files.OpenDirectory(directory, opened) != host::kDone) {
                return 5;
              }
              return files.Can().supervisor == nullptr ? 0 : 6;  // nobody watches this run
            }),
            0);
}

// A board below a directory of root's that the board may not go into: the decision's walk,
// made with root's rights, goes on from where it stopped once the board's rights are taken.
TEST_F(RootRightsTest, TheOpenGoesOnFromWhereTheDecisionStopped) {
  std::string directory = (closed_tree_ / "MWORK").string();
  EXPECT_EQ(DecideTakeAndOpen(directory, host::kDone), 0);
}

// The decision walks as far as root's own directories go: a link in the board's tree to the
// other board's is not followed with root's rights (which would find the other board, and
// refuse), and the open, with the board's rights, is refused by the kernel.
TEST_F(RootRightsTest, TheDecisionWalksNoFurtherThanRootsDirectories) {
  fs::remove_all(board_tree_ / "MWORK");
  fs::create_directory_symlink(other_tree_ / "MWORK", board_tree_ / "MWORK");
  Own(board_tree_ / "MWORK", board_, 0);
  std::string directory = (board_tree_ / "MWORK").string();
  EXPECT_EQ(DecideTakeAndOpen(directory, host::kAccessDenied), 0);
}

// Once the process has decided, no walk takes rights on its way: a root process that decided
// to stay root (root's own directories) is refused a board's directory, and stays root.
TEST_F(RootRightsTest, AfterTheDecisionNoWalkTakesRightsOnItsWay) {
  std::string roots = (roots_tree_ / "MWORK").string();
  std::string boards = (board_tree_ / "MWORK").string();
  EXPECT_EQ(InOwnProcess([&] {
              host::NativeFileSystem files;
              if (files.Can().root->BoardAccount(roots, "M0012.PTR")) {
                return 1;
              }
              host::Directory opened;
              if (files.OpenDirectory(roots, opened) != host::kDone) {
                return 2;
              }
              host::Directory board;
              if (files.OpenDirectory(boards, board) != host::kAccessDenied) {
                return 3;
              }
              return ::geteuid() == 0 && files.Can().root->ActingFor().empty() ? 0 : 4;
            }),
            0);
}

}  // namespace
