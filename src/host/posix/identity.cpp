// Takes the rights of the user whose directory a run with root's rights works in, for good:
// the run's decision, its watcher's start and the change of rights (RootRights), and the rule
// for the directory it opens (ActAsOwner).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/dos_errors.h"
#include "host/posix/files.h"
#include "host/posix/helpers.h"
#include "host/posix/path_walk.h"
#include "host/posix/run_watcher.h"

namespace host {
namespace posix {
namespace {

std::optional<uid_t> tookRightsOf;  // the user whose rights a root process took

}  // namespace

// Takes the user's rights, with the user's groups (or, for a user the system does not know,
// the group given), for good: set-ID calls in the order that leaves no way back, the groups
// while root may still set them.
DosError BecomeUser(uid_t user, gid_t group) {
  errno = 0;
  const passwd* account = ::getpwuid(user);
  gid_t primary = account != nullptr ? account->pw_gid : group;
  bool grouped = account != nullptr ? ::initgroups(account->pw_name, primary) == 0
                                    : ::setgroups(0, nullptr) == 0;
  if (!grouped || ::setresgid(primary, primary, primary) != 0 ||
      ::setresuid(user, user, user) != 0) {
    return kAccessDenied;
  }
  tookRightsOf = user;
  return kDone;
}

}  // namespace posix

namespace {

using posix::HandleOf;

class PosixRootRights final : public RootRights {
 public:
  std::optional<Account> BoardAccount(std::string_view directory, std::string_view file) override {
    return posix::DecideRights(directory, file);
  }
  void StartWatcher(const RunWatch& watch) override { posix::SplitOffWatchedRun(watch); }
  DosError Take(const Account& account) override {
    if (DosError error = posix::BecomeUser(account.user, account.group); error != kDone) {
      return error;
    }
    posix::TieRunToWatcher();
    return kDone;
  }
  std::optional<int> RunAsBoard(const Account& account, const std::function<int()>& task,
                                std::int64_t milliseconds) override {
    return posix::RunAsBoard(account.user, account.group, task, milliseconds);
  }
  std::string ActingFor() const override {
    if (!posix::tookRightsOf) {
      return {};
    }
    const passwd* account = ::getpwuid(*posix::tookRightsOf);
    return account != nullptr ? std::string(account->pw_name)
                              : std::to_string(*posix::tookRightsOf);
  }
};

PosixRootRights rootRights;

// Takes the user's rights where the process has not decided whose it acts with (a walk of
// zapmark-list's); a process that decided is refused rights other than its own.
DosError ActAs(uid_t user, gid_t group) {
  return posix::RightsDecided() ? kAccessDenied : posix::BecomeUser(user, group);
}

}  // namespace

DosError posix::ActForUser(uid_t user, gid_t group) {
  errno = 0;
  const passwd* account = ::getpwuid(user);
  gid_t primary = account != nullptr ? account->pw_gid : group;
  bool grouped = account != nullptr ? ::initgroups(account->pw_name, primary) == 0
                                    : ::setgroups(0, nullptr) == 0;
  // A signal needs the sender's real or effective user to be the receiver's real or saved one.
  if (!grouped || ::setresgid(primary, primary, primary) != 0 || ::setresuid(0, user, 0) != 0) {
    return kAccessDenied;
  }
  return kDone;
}

RootRights* PosixFileSystem::Root() {
  return &rootRights;
}

Supervision* PosixFileSystem::Supervisor() {
  return posix::WatchOfRun();
}

DosError PosixFileSystem::ActAsOwner(Directory& directory, std::string_view file) {
  if (::geteuid() != 0) {
    return kDone;
  }
  struct stat status {};
  if (::fstat(HandleOf(directory), &status) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  if (status.st_uid == 0) {
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
      return kDone;  // root's alone: the run stays root
    }
    // Root's, but a group or everyone may write it: no single user owns what is in it. The run
    // acts as the pointer file's owner; with root's own file there (or none) it stays root,
    // but follows no link that another user could have put in the file's place.
    struct stat named {};
    std::string leaf(file);
    if (::fstatat(HandleOf(directory), leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_uid == 0) {
      directory.followsLinks = false;
      return kDone;
    }
    return ActAs(named.st_uid, named.st_gid);
  }
  return ActAs(status.st_uid, status.st_gid);
}

}  // namespace host
