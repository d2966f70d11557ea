// Takes the rights of the user whose directory a run with root's rights works in, for good.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "host/dos_errors.h"
#include "host/posix/files.h"
#include "host/posix/helpers.h"
#include "host/posix/supervisor.h"

namespace host {
namespace posix {
namespace {

std::optional<uid_t> tookRightsOf;  // the user whose rights a root process took

}  // namespace

// Takes the user's rights, with the user's groups (or, for a user the system does not know,
// the group given), for good: set-ID calls in the order that leaves no way back, the groups
// while root may still set them. A watched run splits off first, so that a process the user
// cannot signal stays root to bound it.
DosError BecomeUser(uid_t user, gid_t group) {
  posix::SplitOffWatchedRun(user, group);
  errno = 0;
  const passwd* account = ::getpwuid(user);
  gid_t primary = account != nullptr ? account->pw_gid : group;
  bool grouped = account != nullptr ? ::initgroups(account->pw_name, primary) == 0
                                    : ::setgroups(0, nullptr) == 0;
  if (!grouped || ::setresgid(primary, primary, primary) != 0 ||
      ::setresuid(user, user, user) != 0) {
    return kAccessDenied;
  }
  posix::TieRunToWatcher();
  tookRightsOf = user;
  return kDone;
}

}  // namespace posix

using posix::HandleOf;

DosError posix::TakeUsersRights(uid_t user, gid_t group) {
  return BecomeUser(user, group);
}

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

std::string PosixFileSystem::ActingFor() const {
  if (!posix::tookRightsOf) {
    return {};
  }
  const passwd* account = ::getpwuid(*posix::tookRightsOf);
  return account != nullptr ? std::string(account->pw_name) : std::to_string(*posix::tookRightsOf);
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
    return posix::BecomeUser(named.st_uid, named.st_gid);
  }
  return posix::BecomeUser(status.st_uid, status.st_gid);
}

}  // namespace host
