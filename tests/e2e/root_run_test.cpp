// ## A root run (and a root listing) in a board's tree works with the board's rights: the
// ## board's account cannot make it read, copy, change or show a file outside the board, nor
// ## learn what lies where it could not look itself. Run as root with two accounts the test
// ## makes and removes: the board's, and another board's whose conference it must never
// ## reach; beside them root's own board and a board of root's that a group may write.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/conference_test.h"
#include "support/account.h"
#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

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

// A group number that no group has, for a group neither account is in.
gid_t FreeGroup() {
  gid_t group = 47000;
  while (::getgrgid(group) != nullptr) {
    ++group;
  }
  return group;
}

// The message numbers that a listing in CSV shows, one a record line.
std::set<long> ListedMessages(const std::string& csv) {
  std::set<long> messages;
  std::istringstream lines(csv);
  std::string line;
  while (std::getline(lines, line)) {
    if (auto comma = line.find(','); comma != std::string::npos && line.front() != 'r') {
      messages.insert(std::stol(line.substr(comma + 1)));
    }
  }
  return messages;
}

// The message numbers listed that are not the board's own (1, 2 and 3).
std::set<long> NotTheBoards(std::set<long> listed) {
  std::erase_if(listed, [](long message) { return message >= 1 && message <= 3; });
  return listed;
}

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
    // Root's own board, closed to all; and a board of root's whose nodes share a group that
    // neither account is in.
    for (const fs::path& board : {r_, g_}) {
      fs::create_directories(board / "MWORK");
      WriteFile(board / "MWORK" / "M0012.PTR", others_);
      WriteFile(board / "MWORK" / "M0012.BKT", others_);
      Own(board.parent_path(), root_, 0755);
    }
    Own(r_, root_, 0700);
    Own(r_ / "MWORK", root_, 0700);
    Own(r_ / "MWORK" / "M0012.PTR", root_, 0600);
    Own(r_ / "MWORK" / "M0012.BKT", root_, 0600);
    Own(g_, root_, 0755);
    for (const char* name : {"MWORK", "MWORK/M0012.PTR", "MWORK/M0012.BKT"}) {
      ASSERT_EQ(::chown((g_ / name).c_str(), 0, group_), 0);
      ASSERT_EQ(::chmod((g_ / name).c_str(), std::string(name) == "MWORK" ? 02770 : 0660), 0);
    }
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
    // Each account acts in its own board below: one that cannot reach it would only ever be
    // refused, and a test waiting for its process would wait in vain.
    for (const auto& [account, board] : {std::pair{&board_, a_}, std::pair{&other_, b_}}) {
      std::string unreachable = CannotReach(*account, board / "MWORK");
      ASSERT_TRUE(unreachable.empty()) << unreachable;
    }
    outside_ = Outside();
  }
  // Everything outside the board, as it stands.
  std::map<std::string, FileState> Outside() const {
    std::map<std::string, FileState> all;
    for (const fs::path& tree : {b_.parent_path(), r_.parent_path(), g_.parent_path()}) {
      all.merge(Snapshot(tree));
    }
    return all;
  }
  // The board's MWORK made a symbolic link to `target`, the board's own.
  void LinkMwork(const fs::path& target) {
    fs::remove_all(a_ / "MWORK");
    fs::create_directory_symlink(target, a_ / "MWORK");
    Own(a_ / "MWORK", board_, 0);
  }
  // What zapmark-list shows of the board's conference in each of its modes: the listing,
  // --changed, --preview of the run's line, --check.
  std::vector<BinaryRun> Views(unsigned timeLimitSeconds = 0) {
    std::vector<BinaryRun> views;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--csv", a_.string(), "12"},
          std::vector<std::string>{"--changed", a_.string(), "12"},
          std::vector<std::string>{"--preview", "/D:" + a_.string(), "/C:12", "/M:0", "/F:P",
                                   "/S:1"},
          std::vector<std::string>{"--check", a_.string(), "12"}}) {
      views.push_back(
          RunBinary(ZapmarkListBinaryPath(), arguments, {.timeLimitSeconds = timeLimitSeconds}));
    }
    return views;
  }
  BinaryRun Zap() {
    return RunZapmarkBinary({"/D:" + a_.string(), "/C:12", "/M:0", "/F:P", "/S:1"});
  }
  BinaryRun List() { return RunBinary(ZapmarkListBinaryPath(), {a_.string(), "12"}); }
  // In a directory of root's that others may write: a run as the pointer file's owner, as
  // root with root's file there, and refused where a link stands in the file's place.
  void ExpectActsAsThePointerFilesOwner();
  void ExpectOutsideUnchanged() {
    EXPECT_EQ(Outside(), outside_) << "a board other than the run's changed";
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
  fs::path r_ = dir_ / "r" / "bbs";
  fs::path g_ = dir_ / "g" / "bbs";
  fs::path secret_ = dir_ / "secret";
  gid_t group_ = FreeGroup();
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
      {"MWORK a link to root's own board's MWORK (0700)", [&] { LinkMwork(r_ / "MWORK"); }},
      {"MWORK a link to the MWORK of a board of root's that a group the board is not in may "
       "write (2770)",
       [&] { LinkMwork(g_ / "MWORK"); }},
      {"MWORK a link to the other board's MWORK, which the board may read: a second user on "
       "the path",
       [&] {
         for (const fs::path& path : {b_, b_ / "MWORK"}) {
           ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
         }
         ASSERT_EQ(::chmod((b_ / "MWORK" / "M0012.PTR").c_str(), 0644), 0);
         LinkMwork(b_ / "MWORK");
       }},
      {"MWORK a link to a directory of root's that the board may search, with root's 0640 "
       "pointer file",
       [&] {
         fs::create_directories(dir_ / "o" / "MWORK");
         WriteFile(dir_ / "o" / "MWORK" / "M0012.PTR", others_);
         Own(dir_ / "o" / "MWORK" / "M0012.PTR", root_, 0640);
         LinkMwork(dir_ / "o" / "MWORK");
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
    outside_ = Outside();
    BinaryRun run = Zap();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.console, Refused());
    EXPECT_EQ(run.standardOutput, "");
    BinaryRun listing = List();
    EXPECT_EQ(listing.status, 1);
    EXPECT_EQ(listing.standardOutput, "") << "the listing showed another's records";
    std::vector<BinaryRun> views = Views();
    EXPECT_EQ(views[0].standardOutput, "") << "the listing showed another's records";
    EXPECT_EQ(views[1].standardOutput, "") << "--changed showed another's records";
    EXPECT_EQ(views[2].status, 2) << views[2].standardOutput;
    EXPECT_EQ(views[2].standardOutput.find("would change"), std::string::npos)
        << "--preview showed another's records";
    EXPECT_EQ(views[3].status, 1) << views[3].standardOutput;
    ExpectOutsideUnchanged();
    if (fs::exists(dir_ / "o")) {
      EXPECT_EQ(ReadFile(dir_ / "o" / "MWORK" / "M0012.PTR"), others_) << "root's file changed";
      EXPECT_EQ(ListDirectory(dir_ / "o" / "MWORK"), Names{"M0012.PTR"}) << "a copy was left";
      fs::remove_all(dir_ / "o");
    }
    Own(b_, other_, 0700);
    Own(b_ / "MWORK", other_, 0700);
    Own(b_ / "MWORK" / "M0012.PTR", other_, 0600);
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

// ## A directory of root's that the board's group, or everyone, may write: the run acts as the
// ## pointer file's owner; with a pointer file of root's there it stays root, but a link in its
// ## place is not followed.
TEST_F(RootRunTest, ARootDirectoryAGroupMayWriteActsAsThePointerFilesOwner) {
  struct Shared {
    const char* name;
    gid_t group;
    mode_t mode;
  };
  const Shared shared[] = {
      {"the board's group may write MWORK", board_.gid(), 0775},
      {"everyone may write MWORK, its group may not", 0, 0757},
  };
  // The whole path root's: past a directory of the board's, the run would be the board's.
  Own(a_, root_, 0755);
  for (const Shared& row : shared) {
    SCOPED_TRACE(row.name);
    fs::remove_all(a_ / "MWORK");
    fs::create_directory(a_ / "MWORK");
    WriteFile(a_ / "MWORK" / "M0012.PTR", records_);
    Own(a_ / "MWORK" / "M0012.PTR", board_, 0644);
    ASSERT_EQ(::chown((a_ / "MWORK").c_str(), 0, row.group), 0);
    ASSERT_EQ(::chmod((a_ / "MWORK").c_str(), row.mode), 0);
    ExpectActsAsThePointerFilesOwner();
  }
}

void RootRunTest::ExpectActsAsThePointerFilesOwner() {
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

// ## Whatever lies where the board's account could not look (a directory of root's, of another
// ## account's, a board of root's that a group may write), zapmark and every mode of
// ## zapmark-list say the same with the name there as without it.
TEST_F(RootRunTest, NothingIsToldOfWhatLiesWhereTheBoardCannotLook) {
  struct Place {
    const char* name;
    const Account* owner;
    gid_t group;
    mode_t mode;
  };
  const Place places[] = {
      {"a directory of root's (0700)", &root_, 0, 0700},
      {"a directory of the other account's (0700)", &other_, 0, 0700},
      {"a directory of root's that a group the board is not in may write (2770)", &root_, group_,
       02770},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    fs::path hidden = dir_ / "hidden";
    std::vector<std::vector<BinaryRun>> seen;
    for (bool there : {true, false}) {
      fs::remove_all(hidden);
      fs::create_directory(hidden);
      if (there) {
        fs::create_directories(hidden / "bbs" / "MWORK");
        WriteFile(hidden / "bbs" / "MWORK" / "M0012.PTR", others_);
        WriteFile(hidden / "bbs" / "MWORK" / "M0012.BKT", others_);
      }
      ASSERT_EQ(::chown(hidden.c_str(), place.owner->uid(), place.group), 0);
      ASSERT_EQ(::chmod(hidden.c_str(), place.mode), 0);
      LinkMwork(hidden / "bbs" / "MWORK");
      std::vector<BinaryRun> runs = Views();
      runs.insert(runs.begin(), Zap());
      seen.push_back(runs);
      if (there) {
        EXPECT_EQ(ReadFile(hidden / "bbs" / "MWORK" / "M0012.PTR"), others_);
        EXPECT_EQ(ListDirectory(hidden / "bbs" / "MWORK"), (Names{"M0012.BKT", "M0012.PTR"}));
      }
    }
    EXPECT_EQ(seen[0][0].status, 2);
    EXPECT_EQ(seen[0][0].console, Refused());
    const char* what[] = {"zapmark", "the listing", "--changed", "--preview", "--check"};
    for (std::size_t i = 0; i < seen[0].size(); ++i) {
      SCOPED_TRACE(what[i]);
      EXPECT_EQ(seen[0][i].status, seen[1][i].status);
      EXPECT_EQ(seen[0][i].standardOutput, seen[1][i].standardOutput);
      EXPECT_EQ(seen[0][i].console, seen[1][i].console);
    }
    fs::remove_all(hidden);
  }
}

// ## A sysop may link MWORK to another disk: a link to another directory of the board's is
// ## followed, as root and as the board's own account; so is a link to a directory of root's
// ## that the board's group may write.
TEST_F(RootRunTest, AnMworkLinkedToWhereTheBoardMayGoIsFollowed) {
  struct Case {
    const char* name;
    bool asRoot;
    bool rootsDirectory;
  };
  const Case cases[] = {
      {"another directory of the board's, as root", true, false},
      {"another directory of the board's, as the board", false, false},
      {"a directory of root's that the board's group may write, as root", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path disk = dir_ / "disk2";
    fs::remove_all(disk);
    fs::create_directories(disk / "MWORK");
    WriteFile(disk / "MWORK" / "M0012.PTR", records_);
    Own(disk / "MWORK" / "M0012.PTR", board_, 0644);
    Own(disk / "MWORK", board_, 0755);
    if (c.rootsDirectory) {
      ASSERT_EQ(::chown((disk / "MWORK").c_str(), 0, board_.gid()), 0);
      ASSERT_EQ(::chmod((disk / "MWORK").c_str(), 0775), 0);
    }
    LinkMwork(disk / "MWORK");
    std::vector<std::string> line = {"/D:" + a_.string(), "/C:12", "/M:0", "/F:P", "/S:1"};
    if (!c.asRoot) {
      line.insert(line.begin(), {"--reuid=" + std::to_string(board_.uid()),
                                 "--regid=" + std::to_string(board_.gid()), "--clear-groups", "--",
                                 ZapmarkBinaryPath()});
    }
    BinaryRun run = c.asRoot ? Zap() : RunBinary("/usr/bin/setpriv", line);
    EXPECT_EQ(run.status, 6) << run.console << run.standardOutput;
    EXPECT_EQ(run.console,
              Completed("The P message flag in conference 12 are now set to ON", true));
    std::string expected = records_;
    for (std::size_t i = 0; i < 3; ++i) {
      SetField16(expected, i, kPrivate, 1);
    }
    EXPECT_EQ(ReadFile(disk / "MWORK" / "M0012.PTR"), expected);
    EXPECT_EQ(ReadFile(disk / "MWORK" / "M0012.BKT"), records_);
    struct stat status {};
    ASSERT_EQ(::stat((disk / "MWORK" / "M0012.PTR").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, board_.uid());
    BinaryRun listing = RunBinary(ZapmarkListBinaryPath(), {"--csv", a_.string(), "12"});
    EXPECT_EQ(listing.status, 0) << listing.console;
    EXPECT_EQ(ListedMessages(listing.standardOutput), (std::set<long>{1, 2, 3}));
    ExpectOutsideUnchanged();
  }
}

// ## In a directory of root's that the board's group may write (the boards' common parent, say),
// ## or that everyone may write, sticky or not, a link is followed with the rights of its owner:
// ## the board's link to its own board works, while its link to root's own board is refused
// ## with status 2, nothing changed or shown.
TEST_F(RootRunTest, ALinkInADirectoryOfRootsThatAGroupMayWriteHasItsOwnersRights) {
  struct Shared {
    const char* name;
    gid_t group;
    mode_t mode;
  };
  const Shared rows[] = {
      {"the board's group may write it", board_.gid(), 0775},
      {"everyone may write it, its group may not", 0, 0757},
      {"everyone may write it, sticky", 0, 01757},
  };
  for (const Shared& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path shared = dir_ / "shared";
    fs::remove_all(shared);
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), 0, row.group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), row.mode), 0);
    fs::path link = shared / "bbs";
    auto zap = [&] {
      return RunZapmarkBinary({"/D:" + link.string(), "/C:12", "/M:0", "/F:P", "/S:1"});
    };
    fs::create_directory_symlink(r_, link);
    Own(link, board_, 0);
    BinaryRun run = zap();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.console, kBanner + kBell + "Error: Unable to open conference pointer file - " +
                               UpperCase(link.string()) + "\\MWORK\\M0012.PTR\r\n\r\n");
    BinaryRun listing = RunBinary(ZapmarkListBinaryPath(), {"--csv", link.string(), "12"});
    EXPECT_EQ(listing.status, 1);
    EXPECT_EQ(listing.standardOutput, "") << "the listing showed root's records";
    ExpectOutsideUnchanged();

    fs::remove(link);
    fs::remove(a_ / "MWORK" / "M0012.BKT");
    fs::create_directory_symlink(a_, link);
    Own(link, board_, 0);
    run = zap();
    EXPECT_EQ(run.status, 6) << run.console;
    struct stat status {};
    ASSERT_EQ(::stat((a_ / "MWORK" / "M0012.PTR").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, board_.uid());
  }
}

// ## A board directory of the board's whose group is one the board's account is not in (a
// ## group of root's, say): a root run takes the account's own groups, not the directory's,
// ## so a file open only to that group, behind a link in the board, is neither changed nor
// ## shown; the board's own conference is run as ever.
TEST_F(RootRunTest, ABoardDirectoryOfAnotherGroupGivesTheRunNoneOfItsRights) {
  for (const fs::path& directory : {a_, a_ / "MWORK"}) {
    ASSERT_EQ(::chown(directory.c_str(), board_.uid(), group_), 0);
    ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
  }
  BinaryRun run = Zap();
  EXPECT_EQ(run.status, 6) << run.console;
  fs::path guarded = dir_ / "guarded";
  WriteFile(guarded, others_);
  ASSERT_EQ(::chown(guarded.c_str(), 0, group_), 0);
  ASSERT_EQ(::chmod(guarded.c_str(), 0660), 0);
  fs::path pointer = a_ / "MWORK" / "M0012.PTR";
  fs::remove(pointer);
  fs::create_symlink(guarded, pointer);
  Own(pointer, board_, 0);
  run = Zap();
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.console, Refused());
  for (const char* mode : {"--csv", "--changed"}) {
    BinaryRun listing = RunBinary(ZapmarkListBinaryPath(), {mode, a_.string(), "12"});
    EXPECT_EQ(listing.status, 1) << mode;
    EXPECT_EQ(listing.standardOutput, "") << mode << ": the listing showed the group's file";
  }
  EXPECT_EQ(ReadFile(guarded), others_) << "the group's file changed";
  struct stat status {};
  ASSERT_EQ(::stat(guarded.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0660u);
  ExpectOutsideUnchanged();
}

// ## A link loop on the way (MWORK a link to a link back to it) ends the run and every listing
// ## at once, with status 2 and the listings' errors.
TEST_F(RootRunTest, ALinkLoopEndsTheRunAtOnce) {
  fs::remove_all(a_ / "MWORK");
  fs::create_directory_symlink(a_ / "MWORK.2", a_ / "MWORK");
  fs::create_directory_symlink("MWORK", a_ / "MWORK.2");
  Own(a_ / "MWORK", board_, 0);
  Own(a_ / "MWORK.2", board_, 0);
  auto start = std::chrono::steady_clock::now();
  BinaryRun run = RunZapmarkBinary({"/D:" + a_.string(), "/C:12", "/M:0", "/F:P", "/S:1"},
                                   {.timeLimitSeconds = 10});
  std::vector<BinaryRun> views = Views(10);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.console, Refused());
  EXPECT_EQ(views[0].status, 1);
  EXPECT_EQ(views[0].standardOutput, "");
  EXPECT_EQ(views[1].status, 1);
  EXPECT_EQ(views[2].status, 2);
  EXPECT_EQ(views[3].status, 1);
  EXPECT_LT(took, std::chrono::seconds(5)) << "a loop was followed on and on";
}

// The IDs and groups of a process, as its /proc/PID/status lines give them: "Uid", "Gid" (real,
// effective, saved, file system) and "Groups".
std::map<std::string, std::vector<long>> IdsOf(pid_t process) {
  std::map<std::string, std::vector<long>> ids;
  std::ifstream lines("/proc/" + std::to_string(process) + "/status");
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Uid:" || key == "Gid:" || key == "Groups:") {
      std::vector<long>& values = ids[key];
      for (long value = 0; fields >> value;) {
        values.push_back(value);
      }
    }
  }
  return ids;
}

// The process that does a root run's work: the run itself, or, where a root process stays to
// watch it, the watched run it split off (its only child).
pid_t WorkingProcessOf(pid_t run) {
  std::ifstream children("/proc/" + std::to_string(run) + "/task/" + std::to_string(run) +
                         "/children");
  pid_t child = 0;
  return (children >> child) ? child : run;
}

// ## A root run's rights, read from outside while it waits (the board's node holds the pointer
// ## file open for writing): root started it with a supplementary group of root's own, yet its
// ## real, effective, saved and file-system IDs are all the board's and its groups are the
// ## board's alone. A file of root's that the group may read, behind a link, is then neither
// ## read nor shown.
TEST_F(RootRunTest, ARootRunHasTheBoardsIdsAndGroupsAlone) {
  const std::vector<std::string> withRootsGroup = {"--groups", std::to_string(group_), "--"};
  fs::path pointer = a_ / "MWORK" / "M0012.PTR";
  int writer = ::open(pointer.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  TempDir capture;
  std::vector<std::string> words = withRootsGroup;
  for (const std::string& word : {ZapmarkBinaryPath(), "/D:" + a_.string(), std::string("/C:12"),
                                  std::string("/M:0"), std::string("/F:P"), std::string("/S:1")}) {
    words.push_back(word);
  }
  ExecArguments exec("/usr/bin/setpriv", words);
  pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open((capture / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open((capture / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
      ::_exit(126);
    }
    ::execv(exec.path(), exec.argv());
    ::_exit(127);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadFile(capture / "stderr").find("waiting") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    ::usleep(10000);
  }
  std::map<std::string, std::vector<long>> ids = IdsOf(WorkingProcessOf(run));
  ::close(writer);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(run, &wstatus, 0), run);
  ASSERT_NE(ReadFile(capture / "stderr").find("waiting"), std::string::npos)
      << "the run did not wait: " << ReadFile(capture / "stderr");
  EXPECT_EQ(WEXITSTATUS(wstatus), 6) << ReadFile(capture / "stderr");
  const long uid = board_.uid();
  const long gid = board_.gid();
  EXPECT_EQ(ids["Uid:"], (std::vector<long>{uid, uid, uid, uid})) << "real, effective, saved, fs";
  EXPECT_EQ(ids["Gid:"], (std::vector<long>{gid, gid, gid, gid})) << "real, effective, saved, fs";
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  ASSERT_GE(::getgrouplist(board_.name().c_str(), board_.gid(), groups.data(), &count), 0);
  std::set<long> expected(groups.begin(), groups.begin() + count);
  std::set<long> got(ids["Groups:"].begin(), ids["Groups:"].end());
  EXPECT_EQ(got, expected) << "the run kept groups of root's";

  // The group's file of root's, behind a link: the board may not read it, so neither may the
  // run or the listing, whatever groups root started them with.
  fs::path guarded = dir_ / "guarded";
  WriteFile(guarded, others_);
  ASSERT_EQ(::chown(guarded.c_str(), 0, group_), 0);
  ASSERT_EQ(::chmod(guarded.c_str(), 0640), 0);
  fs::remove(pointer);
  fs::create_symlink(guarded, pointer);
  Own(pointer, board_, 0);
  std::vector<std::string> zap = withRootsGroup;
  zap.insert(zap.end(),
             {ZapmarkBinaryPath(), "/D:" + a_.string(), "/C:12", "/M:0", "/F:P", "/S:1"});
  BinaryRun refused = RunBinary("/usr/bin/setpriv", zap);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.console, Refused());
  for (const char* mode : {"--csv", "--changed"}) {
    std::vector<std::string> list = withRootsGroup;
    list.insert(list.end(), {ZapmarkListBinaryPath(), mode, a_.string(), "12"});
    BinaryRun listing = RunBinary("/usr/bin/setpriv", list);
    EXPECT_EQ(listing.status, 1) << mode;
    EXPECT_EQ(listing.standardOutput, "") << mode << ": the listing showed root's group's file";
  }
  EXPECT_EQ(ReadFile(guarded), others_);
  EXPECT_EQ(ListDirectory(a_ / "MWORK"), (Names{"M0012.BKT", "M0012.PTR"})) << "a copy was left";
}

// ## In a directory of root's that the board's group may write, with root's own pointer file
// ## there (so the run stays root), the board's account exchanges the pointer file with a link
// ## to a file of root's, again and again, while root runs and lists: no run or listing ever
// ## opens the file through the link, so nothing of it is copied into the board or shown.
TEST_F(RootRunTest, APointerFileExchangedWithALinkIsNeverOpenedThroughIt) {
  Own(a_, root_, 0755);
  ASSERT_EQ(::chown((a_ / "MWORK").c_str(), 0, board_.gid()), 0);
  ASSERT_EQ(::chmod((a_ / "MWORK").c_str(), 0775), 0);
  Own(a_ / "MWORK" / "M0012.PTR", root_, 0644);
  fs::path pointer = a_ / "MWORK" / "M0012.PTR";
  fs::path link = a_ / "MWORK" / "M0012.LNK";
  fs::create_symlink(secret_, link);
  Own(link, board_, 0);
  // Every open of root's file, whoever makes it, is told.
  int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(opens, 0);
  ASSERT_GE(::inotify_add_watch(opens, secret_.c_str(), IN_OPEN), 0);
  pid_t racer = ::fork();
  ASSERT_GE(racer, 0);
  if (racer == 0) {
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(board_.gid(), board_.gid(), board_.gid()) != 0 ||
        ::setresuid(board_.uid(), board_.uid(), board_.uid()) != 0) {
      ::_exit(1);
    }
    for (;;) {
      ::renameat2(AT_FDCWD, pointer.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
  }
  long opened = 0;
  auto countOpens = [&] {
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(opens, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        opened += (event->mask & IN_OPEN) != 0 ? 1 : 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  };
  std::map<int, int> statuses;
  std::set<long> listed;
  long copies = 0;
  int runs = 0;
  // Up to 200 runs, each with a listing; a run that opened the file through the link would
  // start over until its wait is spent, so the first such open ends the loop.
  for (; runs < 200 && opened == 0; ++runs, countOpens()) {
    const int i = runs;
    BinaryRun run = RunZapmarkBinary(
        {"/D:" + a_.string(), "/C:12", "/M:0", "/F:P", "/S:" + std::to_string(i % 3)});
    ++statuses[run.status];
    listed.merge(ListedMessages(
        RunBinary(ZapmarkListBinaryPath(), {"--csv", a_.string(), "12"}).standardOutput));
    for (const auto& entry : fs::directory_iterator(a_ / "MWORK")) {
      struct stat status {};  // one look, links not followed: the racer is at work
      if (::lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
          static_cast<std::size_t>(status.st_size) == others_.size()) {
        ++copies;
      }
    }
  }
  ::kill(racer, SIGKILL);
  ::waitpid(racer, nullptr, 0);
  ::close(opens);
  std::cout << "the pointer file exchanged with a link during " << runs << " root runs: statuses";
  for (const auto& [status, count] : statuses) {
    std::cout << " " << status << ":" << count;
  }
  std::cout << "; opens of root's file " << opened << ", copies of it seen " << copies << "\n";
  EXPECT_GT(statuses[2], 0) << "no run met the link: the race was not run";
  EXPECT_EQ(opened, 0) << "a run or a listing opened root's file through the link";
  EXPECT_EQ(copies, 0) << "a run copied root's file into the board";
  EXPECT_EQ(NotTheBoards(listed), std::set<long>{}) << "a listing showed root's file";
  ExpectOutsideUnchanged();
}

// ## The board's account exchanges its MWORK with a link to another board's (the other
// ## account's, root's own, root's that a group may write), again and again, while root runs
// ## and lists: no run ever reaches the other board, and no listing shows it.
TEST_F(RootRunTest, AnMworkExchangedWithALinkDuringRunsNeverRedirectsOne) {
  struct Target {
    const char* name;
    fs::path mwork;
  };
  const Target targets[] = {
      {"the other account's board", b_ / "MWORK"},
      {"root's own board", r_ / "MWORK"},
      {"a board of root's that a group may write", g_ / "MWORK"},
  };
  for (const Target& target : targets) {
    SCOPED_TRACE(target.name);
    fs::path link = a_ / "MWORK.link";
    fs::create_directory_symlink(target.mwork, link);
    Own(link, board_, 0);
    std::atomic<bool> stop = false;
    std::atomic<long> exchanges = 0;
    std::thread swapper([&] {
      while (!stop) {
        if (::renameat2(AT_FDCWD, (a_ / "MWORK").c_str(), AT_FDCWD, link.c_str(),
                        RENAME_EXCHANGE) == 0) {
          ++exchanges;
        }
      }
    });
    std::map<int, int> statuses;
    std::set<long> listed;
    const int runs = 150;
    for (int i = 0; i < runs; ++i) {
      BinaryRun run = RunZapmarkBinary(
          {"/D:" + a_.string(), "/C:12", "/M:0", "/F:P", "/S:" + std::to_string(i % 3)});
      ++statuses[run.status];
      listed.merge(ListedMessages(
          RunBinary(ZapmarkListBinaryPath(), {"--csv", a_.string(), "12"}).standardOutput));
    }
    stop = true;
    swapper.join();
    bool unchanged = Outside() == outside_;
    ExpectOutsideUnchanged();
    std::cout << target.name << ": MWORK exchanged with a link " << exchanges << " times during "
              << runs << " root runs; statuses";
    for (const auto& [status, count] : statuses) {
      std::cout << " " << status << ":" << count;
    }
    std::cout << "; the other board " << (unchanged ? "unchanged" : "CHANGED") << "\n";
    EXPECT_GT(statuses[2], 0) << "no run met the link: the race was not run";
    EXPECT_EQ(statuses[0] + statuses[2] + statuses[6], runs) << "a run ended otherwise";
    EXPECT_EQ(NotTheBoards(listed), std::set<long>{}) << "a listing showed another's records";
    if (fs::is_symlink(a_ / "MWORK")) {
      ASSERT_EQ(
          ::renameat2(AT_FDCWD, (a_ / "MWORK").c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE),
          0);
    }
    fs::remove(link);
  }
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
struct HoldUp {
  const char* name;
  int signal;
  bool inThePass;       // the board acts once the work file shows, not while it holds its file open
  bool sparse = false;  // the records followed by a hole up to a tebibyte, one message run
};

void PrintTo(const HoldUp& hold, std::ostream* out) {
  *out << hold.name;
}

const HoldUp kHoldUps[] = {
    {"the board stops its run and holds it stopped", SIGSTOP, false},
    {"the board kills its run", SIGKILL, false},
    {"the board terminates its run", SIGTERM, false},
    {"the board stops its run in the pass and holds it stopped", SIGSTOP, true},
    {"the board stops its run in the pass of a sparse tebibyte file", SIGSTOP, true, true},
};

// Each way a board holds up its run is a test of its own, so that the runs' bounds, waited
// out in full, pass side by side.
class RootJobTest : public RootRunTest, public ::testing::WithParamInterface<HoldUp> {};

TEST_P(RootJobTest, ABoardCannotHoldUpARootJob) {
  std::vector<std::int32_t> many;
  for (std::int32_t n = 1; n <= 400'000; ++n) {  // about 63 MB: a pass the board can catch
    many.push_back(n);
  }
  const std::string large = MakeRecords(many);
  // The bound: the wait budget (30 s), the moment to say so, and a small pass's time.
  const auto bound = std::chrono::seconds(30 + 5 + 10);
  {
    const HoldUp& c = GetParam();
    const std::string& before = c.inThePass ? large : records_;
    WriteFile(a_ / "MWORK" / "M0012.PTR", before);
    const std::uintmax_t size =
        c.sparse ? (std::uintmax_t{1} << 40) / kRecord * kRecord : before.size();
    fs::resize_file(a_ / "MWORK" / "M0012.PTR", size);
    // A sparse file's pass is given time for its data alone: for one message, the last of
    // the data, the pass reads all of it and passes over the hole.
    const std::string message = c.sparse ? "/M:" + std::to_string(many.size()) : "/M:0";
    // The records before the run, the hole after them included.
    auto holdsBefore = [&](const fs::path& file) {
      std::ifstream in(file, std::ios::binary);
      std::string start(before.size(), '\0');
      in.read(start.data(), static_cast<std::streamsize>(start.size()));
      return fs::file_size(file) == size && start == before;
    };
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
                                       "/C:12", message, "/F:P", "/S:1"});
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
    EXPECT_TRUE(holdsBefore(a_ / "MWORK" / "M0012.PTR")) << "the pointer file changed";
    // What the run left (its work file) is gone: the watcher tidied up with the board's rights.
    EXPECT_EQ(ListDirectory(a_ / "MWORK"), Names{"M0012.PTR"});
    EXPECT_EQ(next.status, 0) << next.console;
    EXPECT_LT(job, bound + std::chrono::seconds(5)) << "the next board was not done in time";
    WriteFile(b_ / "MWORK" / "M0012.PTR", others_);
    BinaryRun again = RunZapmarkBinary({"/D:" + a_.string(), "/C:12", message, "/F:P", "/S:1"},
                                       {.timeLimitSeconds = 60});
    EXPECT_EQ(again.status, 6) << again.console << again.standardOutput;
    EXPECT_EQ(ListDirectory(a_ / "MWORK"), (Names{"M0012.BKT", "M0012.PTR"}));
    EXPECT_TRUE(holdsBefore(a_ / "MWORK" / "M0012.BKT"));
    fs::remove(a_ / "MWORK" / "M0012.BKT");
  }
}

INSTANTIATE_TEST_SUITE_P(EveryHoldUp, RootJobTest, ::testing::ValuesIn(kHoldUps),
                         [](const ::testing::TestParamInfo<HoldUp>& hold) {
                           std::string name;
                           for (const char* c = hold.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c)) != 0) {
                               name += *c;
                             }
                           }
                           return name;
                         });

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
  // The sysop, two seconds into the wait: Ctrl-C to both processes, as a terminal sends it. The
  // sysop looks for the run until it has ended or 20 seconds have passed, whichever is first.
  std::atomic<bool> ended = false;
  std::atomic<bool> seen = false;
  std::chrono::steady_clock::time_point pressed;
  std::thread sysop([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<pid_t> runs;
    while ((runs = ProcessesOf(board_.uid(), board)).empty()) {
      if (ended || std::chrono::steady_clock::now() >= until) {
        return;
      }
      ::usleep(5000);
    }
    seen = true;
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
  const auto endedAt = std::chrono::steady_clock::now();
  ended = true;
  sysop.join();
  int boardStatus = 0;
  bool boardGone = ::waitpid(board, &boardStatus, WNOHANG) == board;
  ::kill(board, SIGKILL);
  ::waitpid(board, nullptr, 0);
  ASSERT_FALSE(boardGone) << "the board's process ended by itself (status "
                          << WEXITSTATUS(boardStatus) << "): it could not open the pointer file";
  ASSERT_TRUE(seen) << "the run never showed as a process of the board's; it ended " << run.status
                    << ": " << run.console;
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.console,
            kBanner + "Conference 12 is in use; waiting up to 30 seconds.\r\n" + "^C\r\n");
  EXPECT_LT(endedAt - pressed, std::chrono::seconds(4)) << "the break waited for the bound";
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
  std::atomic<bool> ended = false;
  std::thread sysop([&] {
    // The sysop looks until the run has ended or 20 seconds have passed, whichever is first.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto late = [&] { return ended || std::chrono::steady_clock::now() >= until; };
    std::vector<pid_t> runs;
    while ((runs = ProcessesOf(board_.uid(), -1)).empty()) {
      if (late()) {
        return;
      }
      ::usleep(100);
    }
    std::error_code none;
    while (fs::file_size(a_ / "MWORK" / "M0012.TGL", none) == 0 || none) {
      if (late()) {
        return;
      }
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
  ended = true;
  sysop.join();
  ASSERT_TRUE(stopped) << "the run's pass was never caught; it ended " << run.status << ": "
                       << run.console;
  EXPECT_EQ(run.status, 6) << run.console;
  EXPECT_EQ(run.console, Completed("The P message flag in conference 12 are now set to ON", true));
  EXPECT_TRUE(ReadFile(a_ / "MWORK" / "M0012.BKT") == large);
}

// ## Another account that may only read the board's conference takes every lock it can on the
// ## pointer file (and tries the lock file): a root run completes at once all the same. The
// ## reader is a child of the test's with the other account's IDs, holding its lock until it
// ## is killed.
class Reader {
 public:
  // With the account's IDs and the group given (the account's own where none is).
  Reader(const Account& account, const fs::path& file, const std::function<int(int)>& take,
         std::optional<gid_t> group = std::nullopt) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(group.value_or(account.gid())) != 0 ||
          ::setuid(account.uid()) != 0) {
        ::_exit(3);
      }
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      char taken = static_cast<char>(fd < 0 ? 'o' : take(fd) == 0 ? 'y' : 'n');
      static_cast<void>(::write(ready[1], &taken, 1));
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

// ## A conference whose pointer file its group may write: a lock file there of another group
// ## than the pointer file's (one numbered as the owner's user ID, or a group of root's) opens
// ## to that group's members, so it is replaced; such a member who holds it holds no run off.
TEST_F(RootRunTest, ALockFileOfAnotherGroupThanThePointerFilesHoldsNoRunOff) {
  fs::path lock = a_ / "MWORK" / "M0012.LCK";
  ASSERT_EQ(::chmod((a_ / "MWORK" / "M0012.PTR").c_str(), 0664), 0);
  ASSERT_EQ(Zap().status, 6);
  struct Foreign {
    const char* name;
    gid_t group;
  };
  const Foreign foreign[] = {
      {"the group numbered as the board's user", static_cast<gid_t>(board_.uid())},
      {"a group of root's", group_},
  };
  for (const Foreign& row : foreign) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(row.group, board_.gid());
    fs::remove(lock);
    WriteFile(lock, "");
    ASSERT_EQ(::chown(lock.c_str(), board_.uid(), row.group), 0);
    ASSERT_EQ(::chmod(lock.c_str(), 0660), 0);
    Reader member(
        other_, lock, [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }, row.group);
    ASSERT_EQ(member.result(), 'y');
    std::string before = ReadFile(a_ / "MWORK" / "M0012.PTR");
    auto start = std::chrono::steady_clock::now();
    BinaryRun run = RunZapmarkBinary({"/D:" + a_.string(), "/C:12", "/M:0", "/F:P", "/S:1"},
                                     {.timeLimitSeconds = 60});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 0) << run.console;
    EXPECT_EQ(run.console, Completed("The P message flag in conference 12 are now set to ON"));
    EXPECT_LT(took, std::chrono::seconds(5)) << "the run waited for the group's member";
    EXPECT_EQ(ReadFile(a_ / "MWORK" / "M0012.BKT"), before);
    struct stat status {};
    ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
    EXPECT_EQ(status.st_gid, board_.gid());
    EXPECT_EQ(status.st_mode & 07777, 0660u);
  }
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

// ## --check names a link that leads out of the board for what it is, with its fix (remove the
// ## link, or run as the account that owns where it leads) and the status zapmark ends with:
// ## never a chmod or a cut of a file of root's, nor a "let it write MWORK".
TEST_F(RootRunTest, TheCheckNamesALinkOutOfTheBoard) {
  // A file of root's, open to root alone, that no whole number of records fills; and a
  // directory of root's that others may read, with a pointer file, a read-only backup and a
  // read-only work file in it, and no whole record either.
  const fs::path system = dir_ / "system";
  WriteFile(system, std::string(100, 'x'));
  Own(system, root_, 0600);
  const fs::path roots = dir_ / "roots";
  fs::create_directory(roots);
  WriteFile(roots / "M0012.PTR", std::string(100, 'x'));
  WriteFile(roots / "M0012.BKT", others_);
  WriteFile(roots / "M0012.TGL", others_);
  Own(roots, root_, 0755);
  Own(roots / "M0012.PTR", root_, 0644);
  Own(roots / "M0012.BKT", root_, 0444);
  Own(roots / "M0012.TGL", root_, 0444);
  const fs::path hidden = dir_ / "hidden";
  fs::create_directory(hidden);
  Own(hidden, root_, 0700);
  auto unchanged = [&] {
    EXPECT_EQ(ReadFile(system), std::string(100, 'x'));
    EXPECT_EQ(ReadFile(roots / "M0012.PTR"), std::string(100, 'x'));
    EXPECT_EQ(ListDirectory(roots), (Names{"M0012.BKT", "M0012.PTR", "M0012.TGL"}));
  };
  struct Case {
    const char* name;
    std::function<void()> link;
    std::string problem;
    std::string fix;
    std::string otherFix;
  };
  const std::string pointer = (a_ / "MWORK" / "M0012.PTR").string();
  const Case cases[] = {
      {"the pointer file a link to a file of root's",
       [&] {
         fs::remove(pointer);
         fs::create_symlink(system, pointer);
         Own(pointer, board_, 0);
       },
       "problem: M0012.PTR is a symbolic link to a file the board's account may not write: every "
       "run is refused with status 2\n",
       "  fix: runuser -u '" + board_.name() + "' -- sh -c 'rm -f '\\''" + pointer +
           "'\\'''   # the link alone; then put the conference's pointer file in its place\n",
       "  or:  run as the account that owns the file the link leads to\n"},
      {"MWORK a link to a directory of root's that others may read", [&] { LinkMwork(roots); },
       "problem: MWORK is a symbolic link leading out of the board, to a directory the board's "
       "account may not write: every run is refused with status 2\n",
       "  fix: remove the link, and make MWORK a directory of the board's own\n",
       "  or:  run as the account that owns the directory the link leads to\n"},
      {"MWORK a link to a directory of root's that is closed to others", [&] { LinkMwork(hidden); },
       "problem: " + a_.string() +
           "/MWORK is a symbolic link leading out of the board, to a directory the board's "
           "account may not go into: every run is refused with status 2\n",
       "  fix: remove the link, and make MWORK a directory of the board's own\n",
       "  or:  run as the account that owns the directory the link leads to\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.link();
    BinaryRun check = RunBinary(ZapmarkListBinaryPath(), {"--check", a_.string(), "12"});
    const std::string& said = check.standardOutput;
    EXPECT_EQ(check.status, 1) << said;
    EXPECT_NE(said.find(c.problem + c.fix + c.otherFix), std::string::npos) << said;
    EXPECT_EQ(said.find("problem: "), said.rfind("problem: ")) << "one problem only:\n" << said;
    for (const char* wrong :
         {"chmod", "truncate", "let it write MWORK", "run as the file's owner"}) {
      EXPECT_EQ(said.find(wrong), std::string::npos) << wrong << " in:\n" << said;
    }
    EXPECT_EQ(Zap().status, 2) << "the check says runs are refused with status 2";
    unchanged();
    // The fix pasted as written removes the link alone.
    if (c.fix.find("rm -f") != std::string::npos) {
      std::string fix = c.fix.substr(7, c.fix.find("   #") - 7);
      EXPECT_EQ(RunBinary("/bin/sh", {"-c", fix}).status, 0) << fix;
      EXPECT_FALSE(fs::exists(fs::symlink_status(pointer))) << "the link stayed";
      unchanged();
      WriteFile(pointer, records_);
      Own(pointer, board_, 0644);
    }
  }
  ExpectOutsideUnchanged();
}

// ## A root check's fixes run as the board when pasted: a board that swaps its MWORK for a
// ## link to a directory of root's between the check and the paste makes the pasted fix fail,
// ## not change root's files; without the swap the same fix mends the board's own. Both kinds
// ## of fix: a read-only pointer file made writable, and a missing one copied back from the
// ## backup.
TEST_F(RootRunTest, ARootChecksFixesRunAsTheBoardWhenPasted) {
  struct Row {
    const char* name;
    std::function<void()> spoil;         // what the check finds wrong in the board
    std::function<void(fs::path)> bait;  // root's directory as the board's link finds it
    std::function<void(fs::path)> expectUntouched;
    std::function<void()> expectMended;
  };
  const fs::path pointer = a_ / "MWORK" / "M0012.PTR";
  const Row rows[] = {
      {"a read-only pointer file", [&] { ASSERT_EQ(::chmod(pointer.c_str(), 0444), 0); },
       [&](const fs::path& roots) {
         WriteFile(roots / "M0012.PTR", others_);
         Own(roots / "M0012.PTR", root_, 0400);
       },
       [&](const fs::path& roots) {
         struct stat status {};
         ASSERT_EQ(::stat((roots / "M0012.PTR").c_str(), &status), 0);
         EXPECT_EQ(status.st_mode & 07777, 0400u) << "root's pointer file was made writable";
       },
       [&] {
         struct stat own {};
         ASSERT_EQ(::stat(pointer.c_str(), &own), 0);
         EXPECT_NE(own.st_mode & S_IWUSR, 0u) << "the fix did not mend the board's file";
       }},
      {"a missing pointer file, its backup there",
       [&] { fs::rename(pointer, a_ / "MWORK" / "M0012.BKT"); },
       [&](const fs::path& roots) {
         WriteFile(roots / "M0012.BKT", others_);
         Own(roots / "M0012.BKT", root_, 0600);
       },
       [&](const fs::path& roots) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(roots / "M0012.PTR")))
             << "root's backup was copied into root's pointer file";
       },
       [&] {
         EXPECT_EQ(ReadFile(pointer), records_) << "the fix did not mend the board's file";
         struct stat own {};
         ASSERT_EQ(::stat(pointer.c_str(), &own), 0);
         EXPECT_EQ(own.st_uid, board_.uid());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(a_ / "MWORK");
    fs::create_directory(a_ / "MWORK");
    WriteFile(pointer, records_);
    Own(a_ / "MWORK", board_, 0755);
    Own(pointer, board_, 0644);
    row.spoil();
    BinaryRun check = RunBinary(ZapmarkListBinaryPath(), {"--check", a_.string(), "12"});
    std::size_t at = check.standardOutput.find("  fix: ");
    ASSERT_NE(at, std::string::npos) << check.standardOutput;
    std::string fix = check.standardOutput.substr(at + 7);
    fix.erase(fix.find('\n'));
    EXPECT_EQ(fix.rfind("runuser -u '" + board_.name() + "' -- sh -c '", 0), 0u) << fix;

    // The swap: the pasted fix meets a directory of root's behind the board's link.
    fs::path roots = dir_ / "roots";
    fs::remove_all(roots);
    fs::create_directory(roots);
    Own(roots, root_, 0700);
    row.bait(roots);
    fs::rename(a_ / "MWORK", a_ / "MWORK.real");
    LinkMwork(roots);
    BinaryRun swapped = RunBinary("/bin/sh", {"-c", fix});
    EXPECT_NE(swapped.status, 0) << "the fix reached root's directory";
    row.expectUntouched(roots);

    fs::remove(a_ / "MWORK");
    fs::rename(a_ / "MWORK.real", a_ / "MWORK");
    BinaryRun pasted = RunBinary("/bin/sh", {"-c", fix});
    EXPECT_EQ(pasted.status, 0) << fix << ": " << pasted.console;
    row.expectMended();
  }
}

// ## A file-size limit on a root run, with SIGXFSZ as the shell leaves it: a stop like a full
// ## disk, the work file removed and nothing changed, never "Conference in use".
TEST_F(RootRunTest, AFileSizeLimitIsAStopLikeAFullDisk) {
  WriteFile(a_ / "MWORK" / "M0012.BKT", others_);
  Own(a_ / "MWORK" / "M0012.BKT", board_, 0644);
  BinaryRun run = RunZapmarkBinary({"/D:" + a_.string(), "/C:12", "/M:0", "/F:P", "/S:1"},
                                   {.fileSizeLimit = static_cast<long>(kRecord + 50),
                                    .fileSizeSignal = true,
                                    .timeLimitSeconds = 60});
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.console, kBanner);
  EXPECT_EQ(run.standardOutput, "Runtime error 101 at 0003:0203.\r\n");
  EXPECT_EQ(ReadFile(a_ / "MWORK" / "M0012.PTR"), records_);
  EXPECT_EQ(ReadFile(a_ / "MWORK" / "M0012.BKT"), others_);
  EXPECT_FALSE(fs::exists(a_ / "MWORK" / "M0012.TGL"));
}

// ## A board that kills, as soon as it appears, every process with its rights but the run
// ## itself, while the run is killed at a step of its publish: the tidying after it is no
// ## process the board may signal, and the status is what the files say (9 with nothing
// ## changed and the previous backup given back, or the report and 6 with the change in
// ## place).
TEST_F(RootRunTest, ABoardThatKillsTheTidyingGetsTheStatusTheFilesSay) {
  struct Step {
    const char* step;
    long call;
    int occurrence;
    bool changed;
  };
  const Step steps[] = {
      {"the previous backup set aside", SYS_renameat2, 1, false},
      {"the old records linked to the backup name", SYS_linkat, 1, false},
      {"the exchange", SYS_renameat2, 2, true},
  };
  std::string changed = records_;
  for (std::size_t i = 0; i < 3; ++i) {
    SetField16(changed, i, kPrivate, 1);
  }
  const fs::path mwork = a_ / "MWORK";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.step);
    for (const auto& entry : fs::directory_iterator(mwork)) {
      fs::remove(entry.path());
    }
    WriteFile(mwork / "M0012.PTR", records_);
    WriteFile(mwork / "M0012.BKT", others_);
    Own(mwork / "M0012.PTR", board_, 0644);
    Own(mwork / "M0012.BKT", board_, 0644);
    // The board: the first process with its rights named zapmark is the run; every other one
    // is killed as soon as it is seen, for as long as the run and its tidying may take.
    pid_t board = ::fork();
    ASSERT_GE(board, 0);
    if (board == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(board_.gid()) != 0 ||
          ::setuid(board_.uid()) != 0) {
        ::_exit(1);
      }
      pid_t run = -1;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
      while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
          std::string name = entry.path().filename().string();
          if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
          }
          std::ifstream status(entry.path() / "status");
          std::string line;
          bool zapmark = false;
          bool boards = false;
          while (std::getline(status, line)) {
            if (line.starts_with("Name:")) {
              zapmark = line.find("zapmark") != std::string::npos;
            } else if (line.starts_with("Uid:")) {
              boards = line.find("\t" + std::to_string(board_.uid())) != std::string::npos;
            }
          }
          pid_t pid = std::stoi(name);
          if (!zapmark || !boards || pid == ::getpid()) {
            continue;
          }
          if (run < 0) {
            run = pid;
          } else if (pid != run) {
            ::kill(pid, SIGKILL);
          }
        }
      }
      ::_exit(0);
    }
    BinaryRun run = RunZapmarkBinary(
        {"/D:" + a_.string(), "/C:12", "/M:0", "/F:P", "/S:1"},
        {.timeLimitSeconds = 60,
         .killAt = {.call = step.call, .occurrence = step.occurrence, .after = true}});
    ::kill(board, SIGKILL);
    ::waitpid(board, nullptr, 0);
    ASSERT_TRUE(run.killed) << run.console;
    std::string pointer = ReadFile(mwork / "M0012.PTR");
    ASSERT_EQ(pointer, step.changed ? changed : records_);
    if (step.changed) {
      EXPECT_EQ(run.status, 6) << run.console;
      EXPECT_NE(run.console.find("ZAPMARK operations done."), std::string::npos) << run.console;
      EXPECT_EQ(ReadFile(mwork / "M0012.BKT"), records_);
      EXPECT_FALSE(fs::exists(mwork / "M0012.TGL")) << "the old records' work name was left";
    } else {
      EXPECT_EQ(run.status, 9) << run.console;
      EXPECT_NE(run.console.find("Error: Conference in use - 12"), std::string::npos)
          << run.console;
      EXPECT_EQ(ReadFile(mwork / "M0012.BKT"), others_);
    }
    EXPECT_FALSE(fs::exists(mwork / "M0012.OBK")) << "the set-aside backup was not given back";
  }
}

// ## A board that holds the lock file from the moment a killed root run let it go, for longer
// ## than the tidying waits for it: no run can be under way meanwhile, so the tidying gives
// ## the set-aside backup its name back (or lets it go beside the newer backup), and the
// ## status says what the files say.
TEST_F(RootRunTest, ABoardHoldingTheLockFileGetsItsBackupBackFromTheTidying) {
  struct Step {
    const char* step;
    long call;
    int occurrence;
    bool changed;
    bool boardMakesBackup;  // the board makes an empty file under the backup name as it holds
    bool boardWritesOld;    // the board writes into the old records as it holds
  };
  const Step steps[] = {
      {"the previous backup set aside", SYS_renameat2, 1, false, false, false},
      {"the old records linked to the backup name", SYS_linkat, 1, false, false, false},
      {"the exchange", SYS_renameat2, 2, true, false, false},
      {"the previous backup set aside, and the board makes a backup", SYS_renameat2, 1, false, true,
       false},
      {"the exchange, and the board writes into the old records", SYS_renameat2, 2, true, false,
       true},
  };
  std::string changed = records_;
  for (std::size_t i = 0; i < 3; ++i) {
    SetField16(changed, i, kPrivate, 1);
  }
  const fs::path mwork = a_ / "MWORK";
  const fs::path lockFile = mwork / "M0012.LCK";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.step);
    for (const auto& entry : fs::directory_iterator(mwork)) {
      fs::remove(entry.path());
    }
    WriteFile(mwork / "M0012.PTR", records_);
    WriteFile(mwork / "M0012.BKT", others_);
    Own(mwork / "M0012.PTR", board_, 0644);
    Own(mwork / "M0012.BKT", board_, 0644);
    // The board, told when the run has flushed its new records: it takes the lock file as
    // soon as the killed run lets it go, and keeps it past the tidying's wait.
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    pid_t board = ::fork();
    ASSERT_GE(board, 0);
    if (board == 0) {
      ::alarm(30);
      ::close(told[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(board_.gid()) != 0 ||
          ::setuid(board_.uid()) != 0) {
        ::_exit(1);
      }
      // A board started as its own account, as boards are: its processes are its to look at.
      ::prctl(PR_SET_DUMPABLE, 1);
      char go = 0;
      if (::read(told[0], &go, 1) != 1) {
        ::_exit(2);
      }
      for (;;) {
        int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          if (step.boardMakesBackup) {
            int made = ::open((mwork / "M0012.BKT").c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (made < 0) {
              ::_exit(3);
            }
            ::close(made);
          }
          if (step.boardWritesOld) {
            int old = ::open((mwork / "M0012.BKT").c_str(), O_WRONLY | O_CLOEXEC);
            if (old < 0 || ::pwrite(old, "!", 1, kRecord + 3) != 1) {
              ::_exit(4);
            }
            ::close(old);
          }
          ::usleep(5'000'000);
          ::_exit(0);
        }
        if (fd >= 0) {
          ::close(fd);
        }
        ::usleep(200);
      }
    }
    ::close(told[0]);
    const int tell = told[1];
    KillAt killAt{.call = step.call, .occurrence = step.occurrence, .after = true};
    killAt.atRecorded = [tell, once = false](int, const RecordedCall& call, int) mutable {
      if (!once && call.call == SYS_fsync) {
        once = true;
        static_cast<void>(::write(tell, "!", 1));
      }
    };
    BinaryRun run = RunZapmarkBinary({"/D:" + a_.string(), "/C:12", "/M:0", "/F:P", "/S:1"},
                                     {.timeLimitSeconds = 60, .killAt = killAt});
    ::close(tell);
    int boardEnded = 0;
    ::waitpid(board, &boardEnded, 0);
    ASSERT_TRUE(run.killed) << run.console;
    ASSERT_TRUE(WIFEXITED(boardEnded) && WEXITSTATUS(boardEnded) == 0)
        << "the board never held the lock file: " << boardEnded;
    ASSERT_EQ(ReadFile(mwork / "M0012.PTR"), step.changed ? changed : records_);
    if (step.boardWritesOld) {
      // The change stands under the pointer name for now, but the next run gives the old
      // records, with the board's write, the name back: the run did not change them.
      EXPECT_EQ(run.status, 9) << run.console;
      ::usleep(20'000);
      BinaryRun next = RunZapmarkBinary({"/D:" + a_.string(), "/C:12", "/M:0", "/F:P", "/S:1"},
                                        {.timeLimitSeconds = 60});
      EXPECT_EQ(next.status, 0) << next.console;
      std::string written = changed;
      written[kRecord + 3] = '!';
      EXPECT_EQ(ReadFile(mwork / "M0012.PTR"), written) << "the board's write was lost";
      continue;
    }
    if (step.changed) {
      EXPECT_EQ(run.status, 6) << run.console;
      EXPECT_EQ(ReadFile(mwork / "M0012.BKT"), records_);
    } else {
      EXPECT_EQ(run.status, 9) << run.console;
    }
    if (step.boardMakesBackup) {
      // The board's own new file is never replaced without the conference: the set-aside
      // backup waits for the next run.
      EXPECT_EQ(ReadFile(mwork / "M0012.BKT"), "") << "the board's file was replaced";
      EXPECT_EQ(ReadFile(mwork / "M0012.OBK"), others_);
      continue;
    }
    if (!step.changed) {
      EXPECT_EQ(ReadFile(mwork / "M0012.BKT"), others_);
    }
    EXPECT_FALSE(fs::exists(mwork / "M0012.OBK")) << "the set-aside backup was not given back";
    if (!step.changed) {
      continue;
    }
    // Reported done: the old records keep no second name that would tell the next run of a
    // killed publish, so that a write into the backup afterwards takes nothing back.
    EXPECT_FALSE(fs::exists(mwork / "M0012.TGL")) << "the old records' work name was left";
    ::usleep(20'000);  // a tick of the file times later
    {                  // the board's write, through the backup name
      std::fstream backup(mwork / "M0012.BKT", std::ios::in | std::ios::out | std::ios::binary);
      backup.seekp(static_cast<std::streamoff>(kRecord + 3));
      backup.write("!", 1);
    }
    BinaryRun next = RunZapmarkBinary({"/D:" + a_.string(), "/C:12", "/M:0", "/F:P", "/S:1"},
                                      {.timeLimitSeconds = 60});
    EXPECT_EQ(next.status, 0) << next.console;
    EXPECT_EQ(ReadFile(mwork / "M0012.PTR"), changed) << "the run reported done was undone";
  }
}

}  // namespace
