// Finds the run's directory by its DOS name, one component at a time, and the names of the files
// in it.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos_errors.h"
#include "host/dos_names.h"
#include "host/posix/descriptor.h"
#include "host/posix/files.h"
#include "host/posix/helpers.h"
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
class WalkRights {
 public:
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

 private:
  DosError Take(const struct stat& status) {
    if (user_ != 0) {
      return user_ == status.st_uid ? kDone : kAccessDenied;
    }
    if (DosError error = posix::BecomeUser(status.st_uid, status.st_gid); error != kDone) {
      return error;
    }
    user_ = status.st_uid;
    return kDone;
  }

  bool root_ = ::geteuid() == 0;
  uid_t user_ = 0;  // root until a user's rights are taken
};

// Finds a directory one component at a time from the root (or the current directory), each
// component whatever its letter case and opened without following a link; a link is read
// through its own descriptor and its target walked in turn, so that nothing swapped in
// meanwhile can redirect the walk. A walk begun with root's rights takes the rights of the
// first user other than root whose directory it passes (WalkRights), so that the kernel
// refuses the rest of it whatever that user could not reach: another user could otherwise send
// a root job into root's or a third user's files, or learn what is there from how it fails.
DosError WalkTo(std::string_view name, Descriptor& found, std::string& path) {
  bool absolute = !name.empty() && (name.front() == '\\' || name.front() == '/');
  Descriptor at(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  path = absolute ? "/" : "";
  WalkRights rights;
  if (DosError error = rights.Enter(at.get()); error != kDone) {
    return error;
  }
  std::deque<std::string> left = ComponentsOf(name);
  int links = 0;
  while (!left.empty()) {
    std::string component = std::move(left.front());
    left.pop_front();
    if (component == ".") {
      continue;
    }
    std::string entry = component;
    if (component != "..") {
      std::optional<std::vector<std::string>> listing;
      entry = FindSpelling(at.get(), component, listing).value_or(component);
    }
    Descriptor next(::openat(at.get(), entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (next.get() < 0 || ::fstat(next.get(), &status) != 0) {
      int error = errno;
      return error == ENOENT ? kPathNotFound : DosErrorFromErrno(error, Transfer::kNone);
    }
    if (S_ISLNK(status.st_mode)) {
      if (++links > kMostLinks) {
        return kAccessDenied;  // a loop, or as good as one
      }
      if (DosError error = rights.Follow(at.get(), next.get()); error != kDone) {
        return error;
      }
      std::string target(PATH_MAX, '\0');
      ssize_t length = ::readlinkat(next.get(), "", target.data(), target.size());
      if (length < 0) {
        return DosErrorFromErrno(errno, Transfer::kNone);
      }
      target.resize(static_cast<std::size_t>(length));
      std::deque<std::string> more = ComponentsOf(target);
      left.insert(left.begin(), more.begin(), more.end());
      if (target.front() == '/') {
        at.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        path = "/";
        if (DosError error = rights.Enter(at.get()); error != kDone) {
          return error;
        }
      }
    } else if (!S_ISDIR(status.st_mode)) {
      return kPathNotFound;
    } else {
      if (DosError error = rights.Enter(next.get()); error != kDone) {
        return error;
      }
      at.reset(next.release());
      path = Joined(path, entry);
    }
  }
  found.reset(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (found.get() < 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  if (path.empty()) {
    path = ".";
  }
  return kDone;
}

}  // namespace

DosError PosixFileSystem::OpenDirectory(std::string_view name, Directory& directory) {
  Descriptor fd(-1);
  std::string path;
  if (DosError error = WalkTo(name, fd, path); error != kDone) {
    return error;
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
