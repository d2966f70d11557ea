// Finds the run's directory by its DOS name, one component at a time, and the names of the files
// in it.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos_errors.h"
#include "host/dos_names.h"
#include "host/linux/open_flags.h"
#include "host/posix/descriptor.h"
#include "host/posix/files.h"
#include "host/posix/helpers.h"
#include "host/posix/path_walk.h"
#include "host/posix/spellings.h"

namespace host {
namespace {

using posix::Descriptor;
using posix::HandleOf;

// The components of a name, split at "\\" and "/"; empty ones (a doubled separator) dropped.
std::deque<std::string> ComponentsOf(std::string_view name) {
  std::deque<std::string> components;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '\\' || name[i] == '/') {
      if (i > start) {
        components.emplace_back(name.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  return components;
}

// As many links as the kernel follows in one path: more are a loop.
constexpr int kMostLinks = 40;

std::string Joined(const std::string& path, const std::string& component) {
  if (path.empty()) {
    return component;
  }
  return path.back() == '/' ? path + component : path + "/" + component;
}

// Whose rights a walk begun with root's goes on with. Once it passes a directory that a user
// other than root owns, the rest of the walk and of the run are that user's, so that a link met
// there leads only where the user could go by itself; a second user on the way is refused
// rather than guessed between. In a directory of root's that a group or everyone may write, a
// link is followed with its owner's rights, unless it is root's.
//
// Where the user's rights are needed, a walk made for the run's decision stops there (`needed`
// then tells whose), to go on once the run has taken them; a walk after the decision is
// refused there, since the run took the only rights it acts with; a walk of a program that
// makes no decision (zapmark-list) takes them there itself.
class WalkRights {
 public:
  enum class AtBoard { kStop, kRefuse, kTake };

  explicit WalkRights(AtBoard atBoard) : atBoard_(atBoard) {}

  // Before the walk enters a directory, the start included.
  DosError Enter(int directory) {
    struct stat status {};
    if (!root_) {
      return kDone;
    }
    if (::fstat(directory, &status) != 0) {
      return kAccessDenied;
    }
    return status.st_uid == 0 ? kDone : Take(status);
  }
  // Before the walk follows a link met in a directory.
  DosError Follow(int directory, int link) {
    struct stat folder {};
    struct stat named {};
    if (!root_ || user_ != 0) {
      return kDone;
    }
    if (::fstat(directory, &folder) != 0 || ::fstat(link, &named) != 0) {
      return kAccessDenied;
    }
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || named.st_uid == 0) {
      return kDone;
    }
    return Take(named);
  }
  // Whose rights a walk stopped for; none where it did not stop.
  const std::optional<Account>& needed() const { return needed_; }
  // The process has taken the rights the walk stopped for: it goes on with them.
  DosError Granted() {
    if (!needed_ || ::geteuid() != needed_->user) {
      return kAccessDenied;  // the rights could not be taken: the walk goes no further as root
    }
    user_ = needed_->user;
    needed_.reset();
    return kDone;
  }

 private:
  DosError Take(const struct stat& status) {
    if (user_ != 0) {
      return user_ == status.st_uid ? kDone : kAccessDenied;
    }
    if (atBoard_ == AtBoard::kStop) {
      needed_ = Account{.user = status.st_uid, .group = status.st_gid};
      return kDone;
    }
    if (atBoard_ == AtBoard::kRefuse) {
      return kAccessDenied;
    }
    if (DosError error = posix::BecomeUser(status.st_uid, status.st_gid); error != kDone) {
      return error;
    }
    user_ = status.st_uid;
    return kDone;
  }

  AtBoard atBoard_;
  bool root_ = ::geteuid() == 0;
  uid_t user_ = 0;  // root until a user's rights are taken
  std::optional<Account> needed_;
};

// Finds a directory one component at a time from the root (or the current directory), each
// component whatever its letter case and opened without following a link; a link is read
// through its own descriptor and its target walked in turn, so that nothing swapped in
// meanwhile can redirect the walk. A walk begun with root's rights goes into the tree of the
// first user other than root whose directory it passes only with that user's rights
// (WalkRights), so that the kernel refuses the rest of it whatever that user could not reach:
// another user could otherwise send a root job into root's or a third user's files, or learn
// what is there from how it fails. A walk that stops for those rights holds where it stopped,
// the descriptor that it opened with root's rights included, and goes on from there.
class PathWalk {
 public:
  PathWalk(std::string_view name, WalkRights::AtBoard atBoard)
      : name_(name), rights_(atBoard), left_(ComponentsOf(name)) {}

  // Walks on, from the start or from where the walk stopped: to the directory (kDone, and
  // `found` open), to an error, or to a stop for a user's rights (kDone, `needed` set).
  DosError Go(Descriptor& found, std::string& path) {
    if (DosError error = Resume(); error != kDone || rights_.needed()) {
      return error;
    }
    while (!left_.empty()) {
      if (DosError error = Step(); error != kDone || rights_.needed()) {
        return error;
      }
    }
    found.reset(::openat(at_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (found.get() < 0) {
      return DosErrorFromErrno(errno, Transfer::kNone);
    }
    path = path_.empty() ? std::string(".") : path_;
    return kDone;
  }
  const std::optional<Account>& needed() const { return rights_.needed(); }
  const std::string& name() const { return name_; }

 private:
  // What the walk was about to do when it stopped for a user's rights.
  enum class Pending { kNothing, kStart, kRoot, kDirectory, kLink };

  DosError Resume() {
    Pending pending = pending_;
    pending_ = Pending::kNothing;
    if (pending == Pending::kStart) {
      bool absolute = !name_.empty() && (name_.front() == '\\' || name_.front() == '/');
      at_.reset(::open(absolute ? "/" : ".", kOpenOnlyToName | O_DIRECTORY | O_CLOEXEC));
      if (at_.get() < 0) {
        return DosErrorFromErrno(errno, Transfer::kNone);
      }
      path_ = absolute ? "/" : "";
      return Check(rights_.Enter(at_.get()), Pending::kRoot);
    }
    if (pending != Pending::kNothing) {
      if (DosError error = rights_.Granted(); error != kDone) {
        return error;
      }
    }
    if (pending == Pending::kDirectory) {
      EnterNext();
    } else if (pending == Pending::kLink) {
      return FollowNext();
    }
    return kDone;
  }

  // A check's outcome: where the walk stopped for a user's rights, what it is to do next.
  DosError Check(DosError error, Pending next) {
    if (error == kDone && rights_.needed()) {
      pending_ = next;
    }
    return error;
  }

  DosError Step() {
    std::string component = std::move(left_.front());
    left_.pop_front();
    if (component == ".") {
      return kDone;
    }
    entry_ = component;
    if (component != "..") {
      std::optional<std::vector<std::string>> listing;
      entry_ = FindSpelling(at_.get(), component, listing).value_or(component);
    }
    next_.reset(::openat(at_.get(), entry_.c_str(), kOpenOnlyToName | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (next_.get() < 0 || ::fstat(next_.get(), &status) != 0) {
      int error = errno;
      return error == ENOENT ? kPathNotFound : DosErrorFromErrno(error, Transfer::kNone);
    }
    if (S_ISLNK(status.st_mode)) {
      if (++links_ > kMostLinks) {
        return kAccessDenied;  // a loop, or as good as one
      }
      if (DosError error = Check(rights_.Follow(at_.get(), next_.get()), Pending::kLink);
          error != kDone || rights_.needed()) {
        return error;
      }
      return FollowNext();
    }
    if (!S_ISDIR(status.st_mode)) {
      return kPathNotFound;
    }
    if (DosError error = Check(rights_.Enter(next_.get()), Pending::kDirectory);
        error != kDone || rights_.needed()) {
      return error;
    }
    EnterNext();
    return kDone;
  }

  void EnterNext() {
    at_.reset(next_.release());
    path_ = Joined(path_, entry_);
  }

  DosError FollowNext() {
    std::string target(PATH_MAX, '\0');
    ssize_t length = ::readlinkat(next_.get(), "", target.data(), target.size());
    if (length < 0) {
      return DosErrorFromErrno(errno, Transfer::kNone);
    }
    target.resize(static_cast<std::size_t>(length));
    std::deque<std::string> more = ComponentsOf(target);
    left_.insert(left_.begin(), more.begin(), more.end());
    if (target.front() == '/') {
      at_.reset(::open("/", kOpenOnlyToName | O_DIRECTORY | O_CLOEXEC));
      path_ = "/";
      return Check(rights_.Enter(at_.get()), Pending::kRoot);
    }
    return kDone;
  }

  std::string name_;
  WalkRights rights_;
  std::deque<std::string> left_;
  Pending pending_ = Pending::kStart;
  Descriptor at_{-1};
  Descriptor next_{-1};
  std::string entry_;
  std::string path_;
  int links_ = 0;
};

// The walk that the run's decision made, held until the run opens the directory by its name.
std::unique_ptr<PathWalk> held;
bool decided = false;  // whether the process decided whose rights it acts with

}  // namespace

std::optional<Account> posix::DecideRights(std::string_view directory, std::string_view file) {
  decided = true;
  held.reset();
  if (::geteuid() != 0) {
    return std::nullopt;
  }
  auto walk = std::make_unique<PathWalk>(directory, WalkRights::AtBoard::kStop);
  Descriptor found(-1);
  std::string path;
  if (walk->Go(found, path) != kDone) {
    return std::nullopt;  // the directory's open meets the failure again
  }
  std::optional<Account> account = walk->needed();
  held = std::move(walk);
  if (account || file.empty()) {
    return account;
  }
  // Root's directories all the way. In one that a group or everyone may write, no single user
  // owns what is in it: the run acts as the file's owner, where that is not root.
  struct stat status {};
  struct stat named {};
  std::optional<std::vector<std::string>> listing;
  std::string leaf = FindSpelling(found.get(), file, listing).value_or(std::string(file));
  if (::fstat(found.get(), &status) != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 ||
      ::fstatat(found.get(), leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_uid == 0) {
    return std::nullopt;
  }
  return Account{.user = named.st_uid, .group = named.st_gid};
}

bool posix::RightsDecided() {
  return decided;
}

DosError PosixFileSystem::OpenDirectory(std::string_view name, Directory& directory) {
  std::unique_ptr<PathWalk> walk = std::move(held);
  if (walk == nullptr || walk->name() != name) {
    walk = std::make_unique<PathWalk>(
        name, decided ? WalkRights::AtBoard::kRefuse : WalkRights::AtBoard::kTake);
  }
  Descriptor fd(-1);
  std::string path;
  if (DosError error = walk->Go(fd, path); error != kDone) {
    return error;
  }
  if (walk->needed()) {
    return kAccessDenied;  // a walk after the decision met other rights than it decided on
  }
  directory = Directory{};
  directory.handle = fd.release();
  directory.path = path;
  return kDone;
}

void PosixFileSystem::CloseDirectory(Directory& directory) {
  if (directory.handle >= 0) {
    ::close(HandleOf(directory));
  }
  directory = Directory{};
}

std::string PosixFileSystem::NameIn(Directory& directory, std::string_view name,
                                    std::string_view caseLike) {
  if (std::optional<std::string> stored =
          FindSpelling(HandleOf(directory), name, directory.names)) {
    return *stored;
  }
  return caseLike.empty() ? std::string(name) : SpellLike(name, caseLike);
}

}  // namespace host
