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

std::string Joined(const std::string& path, const std::string& component) {
  if (path.empty()) {
    return component;
  }
  return path.back() == '/' ? path + component : path + "/" + component;
}

uid_t OwnerOf(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? status.st_uid : static_cast<uid_t>(-1);
}

// A link's owner rule, checked on what the link leads to: reached when as many components are
// left as after the link itself.
struct LinkRule {
  uid_t owner;
  // cppcheck-suppress unusedStructMember ; read through rules.back() in WalkTo
  std::size_t componentsLeft;
};

// Finds a directory one component at a time from the root (or the current directory), each
// component whatever its letter case and opened without following a link; a link is read
// through its own descriptor and its target walked in turn, so that nothing swapped in
// meanwhile can redirect the walk. With root's rights, a link in a directory of a user other
// than root may only lead to something of that same user or of root, as systemd's chase()
// has it: another user could otherwise send a root job into a third user's files.
DosError WalkTo(std::string_view name, Descriptor& found, std::string& path) {
  bool absolute = !name.empty() && (name.front() == '\\' || name.front() == '/');
  Descriptor at(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  path = absolute ? "/" : "";
  const bool root = ::geteuid() == 0;
  std::deque<std::string> left = ComponentsOf(name);
  std::vector<LinkRule> rules;
  int links = 0;
  while (!left.empty()) {
    std::string component = std::move(left.front());
    left.pop_front();
    if (component != ".") {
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
        std::string target(PATH_MAX, '\0');
        ssize_t length = ::readlinkat(next.get(), "", target.data(), target.size());
        if (length < 0 || ++links > 40) {
          return length < 0 ? DosErrorFromErrno(errno, Transfer::kNone) : kAccessDenied;
        }
        target.resize(static_cast<std::size_t>(length));
        uid_t linkDirectoryOwner = OwnerOf(at.get());
        if (root && linkDirectoryOwner != 0) {
          rules.push_back({linkDirectoryOwner, left.size()});
        }
        std::deque<std::string> more = ComponentsOf(target);
        left.insert(left.begin(), more.begin(), more.end());
        if (target.front() == '/') {
          at.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
          path = "/";
        }
      } else if (!S_ISDIR(status.st_mode)) {
        return kPathNotFound;
      } else {
        at.reset(next.release());
        path = Joined(path, entry);
      }
    }
    while (!rules.empty() && rules.back().componentsLeft == left.size()) {
      uid_t owner = OwnerOf(at.get());
      if (owner != rules.back().owner && owner != 0) {
        return kAccessDenied;  // an unsafe transition
      }
      rules.pop_back();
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
