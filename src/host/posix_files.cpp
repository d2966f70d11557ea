#include "host/posix_files.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/dos_errors.h"
#include "host/dos_names.h"

namespace host {
namespace {

// The DOS read-only attribute is the owner-write bit, whoever runs the program.
bool IsReadOnly(const struct stat& status) {
  return (status.st_mode & S_IWUSR) == 0;
}

// What a file system answers for an operation it cannot do at all (a link on FAT, a mode or
// an owner on a FUSE volume), or that this process may not do there.
bool IsUnsupported(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

DosError ClearNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  return kDone;
}

// Opens a descriptor, or says why not; the descriptor is closed again on every failure.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A no-replace rename for a kernel or file system without RENAME_NOREPLACE: a link to the new
// name, which fails when it is taken, then the old name removed.
DosError RenameWithoutReplacing(int directory, const char* from, const char* to) {
  if (::linkat(directory, from, directory, to, 0) == 0) {
    if (::unlinkat(directory, from, 0) != 0) {
      return DosErrorFromErrno(errno, Transfer::kNone);
    }
    return kDone;
  }
  int error = errno;
  if (!IsUnsupported(error)) {
    return DosErrorFromErrno(error, Transfer::kNone);
  }
  struct stat status {};
  if (::fstatat(directory, to, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return kAccessDenied;
  }
  if (::renameat(directory, from, directory, to) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  return kDone;
}

int HandleOf(const Directory& directory) {
  return static_cast<int>(directory.handle);
}

std::string PathIn(const Directory& directory, std::string_view name) {
  return directory.path == "/" ? "/" + std::string(name) : directory.path + "/" + std::string(name);
}

// A file that the kernel makes up as it is read (/proc, /sys and their kin): it claims a size
// of nothing and yields bytes all the same, or blocks a reader. It is no pointer file.
bool IsKernelFile(int fd) {
  constexpr decltype(statfs::f_type) kKernelFileSystems[] = {
      0x9fa0,      // proc
      0x62656572,  // sysfs
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0x62656570,  // configfs
      0x27e0eb,    // cgroup
      0x63677270,  // cgroup2
  };
  struct statfs volume {};
  if (::fstatfs(fd, &volume) != 0) {
    return false;
  }
  return std::find(std::begin(kKernelFileSystems), std::end(kKernelFileSystems), volume.f_type) !=
         std::end(kKernelFileSystems);
}

// Opens an existing regular file for reading. One that is to be written must not be
// read-only, and the process must be allowed to write it; it is open for reading all the
// same, since a descriptor open for writing would keep a lock from holding off other writers.
DosError OpenRegularFile(const Directory& directory, std::string_view name, bool forWriting,
                         std::size_t recordSize, File& file) {
  std::string leaf(name);
  int at = HandleOf(directory);
  // A device or FIFO in the file's place is refused before it is ever opened; the open is
  // non-blocking all the same, in case one takes the name in between.
  int noFollow = directory.followsLinks ? 0 : O_NOFOLLOW;
  struct stat named {};
  if (::fstatat(at, leaf.c_str(), &named, directory.followsLinks ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(named.st_mode)) {
    return kAccessDenied;
  }
  Descriptor fd(
      ::openat(at, leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | noFollow));
  if (fd.get() < 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  if (!S_ISREG(status.st_mode) || (forWriting && IsReadOnly(status)) || IsKernelFile(fd.get())) {
    return kAccessDenied;
  }
  if (forWriting && ::faccessat(at, leaf.c_str(), W_OK, AT_EACCESS) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  if (DosError error = ClearNonBlocking(fd.get()); error != kDone) {
    return error;
  }
  file = File{fd.release(), recordSize, PathIn(directory, name)};
  return kDone;
}

FileVersion VersionOf(const struct stat& status) {
  return FileVersion{
      .device = status.st_dev,
      .index = status.st_ino,
      .size = status.st_size,
      .modified = status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec,
      .changed = status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec,
  };
}

// The leases the process holds, where the stop signal's handler can find them. A read lease
// holds off other programs' opens for writing: a board's node would hang for as long as a run
// stopped at a terminal (Ctrl-Z) stays stopped, or until the kernel breaks the lease itself
// (fs.lease-break-time, 45 s by default). So the run lets every lease go before it stops; when
// it is continued, the next look finds the lease gone and the pass under way starts again.
// While it holds two leases it is putting one file in the other's place, which takes
// milliseconds and must not be cut in two: the stop then waits until it lets one go.
constexpr int kMostLeases = 4;
volatile std::sig_atomic_t leases[kMostLeases] = {-1, -1, -1, -1};
volatile std::sig_atomic_t stopWaiting = 0;

int LeasesHeld() {
  int held = 0;
  for (int i = 0; i < kMostLeases; ++i) {
    held += leases[i] >= 0 ? 1 : 0;
  }
  return held;
}

extern "C" void LetLeasesGoAndStop(int /*signal*/) {
  int savedErrno = errno;
  if (LeasesHeld() >= 2) {
    stopWaiting = 1;
    errno = savedErrno;
    return;
  }
  for (int i = 0; i < kMostLeases; ++i) {
    if (leases[i] >= 0) {
      ::fcntl(leases[i], F_SETLEASE, F_UNLCK);
      leases[i] = -1;
    }
  }
  // Stop as the default action would, then take the signal again once continued.
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction ours {};
  ::sigaction(SIGTSTP, &stop, &ours);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  static_cast<void>(::raise(SIGTSTP));
  ::sigaction(SIGTSTP, &ours, nullptr);
  errno = savedErrno;
}

// The kernel tells the holder of a lease that a writer is waiting with SIGIO, whose default
// action ends the process. The run asks instead (F_GETLEASE), so the signal is ignored. A stop
// at a terminal lets the leases go first.
void HandleLeaseSignals() {
  static bool handled = false;
  if (!handled) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGIO, &ignore, nullptr);
    struct sigaction stop {};
    stop.sa_handler = LetLeasesGoAndStop;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    ::sigaction(SIGTSTP, &stop, nullptr);
    handled = true;
  }
}

void NoteLease(int fd) {
  for (int i = 0; i < kMostLeases; ++i) {
    if (leases[i] < 0) {
      leases[i] = fd;
      return;
    }
  }
}

// The lease on the descriptor goes; a stop that waited for it happens now.
void EndLease(int fd) {
  sigset_t tstp;
  sigset_t previous;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::sigprocmask(SIG_BLOCK, &tstp, &previous);
  bool held = false;
  for (int i = 0; i < kMostLeases; ++i) {
    if (leases[i] == fd) {
      leases[i] = -1;
      held = true;
    }
  }
  if (held) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  }
  bool stop = stopWaiting != 0 && LeasesHeld() < 2;
  if (stop) {
    stopWaiting = 0;
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (stop) {
    static_cast<void>(::raise(SIGTSTP));
  }
}

// A second open file of the same file, for reading only, so that a lock taken through it
// keeps no write open and a lease can be had on it; a duplicate where the file is only read
// already, or where the system cannot open it again.
int OpenAgainForReading(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int again = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat one {};
    struct stat other {};
    if (again >= 0 && ::fstat(fd, &one) == 0 && ::fstat(again, &other) == 0 &&
        one.st_dev == other.st_dev && one.st_ino == other.st_ino) {
      return again;
    }
    if (again >= 0) {
      ::close(again);
    }
  }
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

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

// Takes the user's rights, with the user's groups (or, for a user the system does not know,
// the group given), for good: set-ID calls in the order that leaves no way back.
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
    return BecomeUser(named.st_uid, named.st_gid);
  }
  return BecomeUser(status.st_uid, status.st_gid);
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

DosError PosixFileSystem::OpenExisting(const Directory& directory, std::string_view name,
                                       std::size_t recordSize, File& file) {
  return OpenRegularFile(directory, name, true, recordSize, file);
}

DosError PosixFileSystem::OpenForReading(const Directory& directory, std::string_view name,
                                         std::size_t recordSize, File& file) {
  return OpenRegularFile(directory, name, false, recordSize, file);
}

DosError PosixFileSystem::CreateLike(const Directory& directory, std::string_view name,
                                     const File& like, File& file) {
  std::string leaf(name);
  int at = HandleOf(directory);
  struct stat likeStatus {};
  if (::fstat(like.handle, &likeStatus) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  struct stat existing {};
  if (::fstatat(at, leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(existing.st_mode) || IsReadOnly(existing)) {
      return kAccessDenied;  // a link, a directory, a device or a read-only file in the way
    }
    // A name that leads to `like` itself (a hard link, or names cut so short that they are
    // one name) must never lose it.
    if (existing.st_dev == likeStatus.st_dev && existing.st_ino == likeStatus.st_ino) {
      return kAccessDenied;
    }
    // A file left by an earlier run goes, and the work file is made anew rather than emptied:
    // a file linked under another name keeps its contents, and FAT through fusefat cannot
    // grow a file past one cluster again once it has been cut (its writes fail with EPERM).
    if (::unlinkat(at, leaf.c_str(), 0) != 0) {
      return DosErrorFromErrno(errno, Transfer::kNone);
    }
  }
  // The permission bits only: a copy never carries set-user-ID, set-group-ID or sticky bits.
  // The file is made closed to all but its creator, and opened up to them only once its owner
  // and group are the pointer file's, so that nobody else can open it in between (a directory
  // whose group is inherited, or a default ACL, would otherwise let them).
  mode_t mode = likeStatus.st_mode & 0777;
  Descriptor fd(::openat(at, leaf.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) {
    // EEXIST: something took the name since it was cleared.
    return errno == EEXIST ? kAccessDenied : DosErrorFromErrno(errno, Transfer::kNone);
  }
  // Owner and group, then the mode. Both are kept where the file system can hold them; where
  // it cannot (FAT, exFAT or NTFS through FUSE), the work file keeps what the file system
  // gives it.
  if (::fchown(fd.get(), likeStatus.st_uid, likeStatus.st_gid) != 0) {
    static_cast<void>(::fchown(fd.get(), static_cast<uid_t>(-1), likeStatus.st_gid));
  }
  if (::fchmod(fd.get(), mode) != 0 && !IsUnsupported(errno)) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  file = File{fd.release(), like.recordSize, PathIn(directory, name)};
  return kDone;
}

DosError PosixFileSystem::AtEnd(File& file, bool& atEnd) {
  off_t position = ::lseek(file.handle, 0, SEEK_CUR);
  struct stat status {};
  if (position < 0 || ::fstat(file.handle, &status) != 0) {
    return DosErrorFromErrno(errno, Transfer::kReading);
  }
  atEnd = position >= status.st_size;
  return kDone;
}

DosError PosixFileSystem::Read(File& file, std::span<std::byte> buffer, std::size_t& got) {
  got = 0;
  while (got < buffer.size()) {
    ssize_t count = ::read(file.handle, buffer.data() + got, buffer.size() - got);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return DosErrorFromErrno(errno, Transfer::kReading);
    }
    if (count == 0) {
      break;
    }
    got += static_cast<std::size_t>(count);
  }
  return kDone;
}

DosError PosixFileSystem::Write(File& file, std::span<const std::byte> bytes) {
  off_t start = ::lseek(file.handle, 0, SEEK_CUR);
  if (start < 0) {
    return DosErrorFromErrno(errno, Transfer::kWriting);
  }
  std::size_t stored = 0;
  while (stored < bytes.size()) {
    ssize_t count = ::write(file.handle, bytes.data() + stored, bytes.size() - stored);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      DosError error = count == 0 ? kShortWrite : DosErrorFromErrno(errno, Transfer::kWriting);
      // Cut the file back to its last whole record so that it never ends in a torn one.
      off_t whole = start + static_cast<off_t>(stored - stored % file.recordSize);
      static_cast<void>(::ftruncate(file.handle, whole));
      static_cast<void>(::lseek(file.handle, whole, SEEK_SET));
      return error;
    }
    stored += static_cast<std::size_t>(count);
  }
  return kDone;
}

DosError PosixFileSystem::SizeOf(File& file, std::uint64_t& size) {
  struct stat status {};
  if (::fstat(file.handle, &status) != 0) {
    return DosErrorFromErrno(errno, Transfer::kReading);
  }
  size = static_cast<std::uint64_t>(status.st_size);
  return kDone;
}

DosError PosixFileSystem::CloneInto(const File& from, File& to, bool& cloned) {
  cloned = ::ioctl(to.handle, FICLONE, from.handle) == 0;
  if (cloned) {
    return kDone;
  }
  int error = errno;
  // A file system, kernel or pair of files that cannot share extents: nothing was changed.
  if (error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == EINVAL ||
      error == EBADF || error == EPERM || error == ENOSYS || error == ETXTBSY) {
    return kDone;
  }
  return DosErrorFromErrno(error, Transfer::kWriting);
}

DosError PosixFileSystem::AppendClone(const File& from, std::uint64_t offset, std::uint64_t length,
                                      File& to, bool& cloned) {
  file_clone_range range{
      .src_fd = from.handle, .src_offset = offset, .src_length = length, .dest_offset = offset};
  // Whatever stops a clone (no shared extents here, a range the file system cannot share, a
  // full disk), the position stays where it was.
  cloned = ::ioctl(to.handle, FICLONERANGE, &range) == 0;
  if (cloned && ::lseek(to.handle, static_cast<off_t>(offset + length), SEEK_SET) < 0) {
    cloned = false;
  }
  return kDone;
}

DosError PosixFileSystem::WriteAt(File& file, std::uint64_t offset,
                                  std::span<const std::byte> bytes) {
  std::size_t stored = 0;
  while (stored < bytes.size()) {
    ssize_t count = ::pwrite(file.handle, bytes.data() + stored, bytes.size() - stored,
                             static_cast<off_t>(offset + stored));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return count < 0 ? DosErrorFromErrno(errno, Transfer::kWriting) : kShortWrite;
    }
    stored += static_cast<std::size_t>(count);
  }
  return kDone;
}

DosError PosixFileSystem::Truncate(File& file, std::uint64_t size) {
  if (::ftruncate(file.handle, static_cast<off_t>(size)) != 0) {
    return DosErrorFromErrno(errno, Transfer::kWriting);
  }
  return kDone;
}

DosError PosixFileSystem::Sync(File& file) {
  if (::fsync(file.handle) != 0) {
    return DosErrorFromErrno(errno, Transfer::kWriting);
  }
  return kDone;
}

DosError PosixFileSystem::Close(File& file) {
  int handle = file.handle;
  file.handle = -1;  // released by the system even when close reports an error
  if (::close(handle) != 0) {
    return DosErrorFromErrno(errno, Transfer::kWriting);
  }
  return kDone;
}

DosError PosixFileSystem::TryLock(const File& file, LockMode mode, Lock& lock, bool& taken) {
  taken = false;
  // A lock through a second descriptor: flock belongs to the open file, not to one descriptor,
  // so it stays when the file's own descriptor is closed.
  Descriptor fd(OpenAgainForReading(file.handle));
  if (fd.get() < 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  int operation = (mode == LockMode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(fd.get(), operation) != 0) {
    if (errno == EWOULDBLOCK) {
      return kDone;
    }
    if (errno != EINTR) {
      return DosErrorFromErrno(errno, Transfer::kNone);
    }
  }
  lock = Lock{};
  lock.handle = fd.release();
  taken = true;
  return kDone;
}

void PosixFileSystem::Unlock(Lock& lock) {
  if (lock.IsHeld()) {
    EndLease(lock.handle);
    // The file's own descriptor may share the open file and stay open: the lock goes now.
    ::flock(lock.handle, LOCK_UN);
    ::close(lock.handle);
  }
  lock = Lock{};
}

DosError PosixFileSystem::HoldOffWriters(Lock& lock, bool& writerOpen) {
  writerOpen = false;
  if (lock.holdsOffWriters) {
    return kDone;
  }
  // A read lease can only be had while no descriptor or writable shared mapping of the file
  // is open for writing, anywhere: the kernel's answer tells the run whether a writer is there.
  // Where it gives none (the process neither owns the file nor may take leases, the file
  // system has no leases), the run cannot tell.
  HandleLeaseSignals();
  if (::fcntl(lock.handle, F_SETLEASE, F_RDLCK) == 0) {
    lock.holdsOffWriters = true;
    NoteLease(lock.handle);
  } else {
    writerOpen = errno == EAGAIN;
  }
  return kDone;
}

DosError PosixFileSystem::WriterWaits(const Lock& lock, bool& waits) {
  waits = false;
  if (!lock.holdsOffWriters) {
    return kDone;
  }
  // While a writer waits, the lease reads as what it must become: no lease at all. One let
  // go while the run was stopped reads the same, and the writer may have written meanwhile.
  int lease = ::fcntl(lock.handle, F_GETLEASE);
  if (lease < 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  waits = lease != F_RDLCK;
  return kDone;
}

void PosixFileSystem::LetWritersGo(Lock& lock) {
  if (lock.holdsOffWriters) {
    EndLease(lock.handle);
    lock.holdsOffWriters = false;
  }
}

DosError PosixFileSystem::LeadsTo(const Directory& directory, std::string_view name,
                                  const Lock& lock, bool& leads) {
  leads = false;
  std::string leaf(name);
  struct stat named {};
  struct stat locked {};
  if (::fstatat(HandleOf(directory), leaf.c_str(), &named, 0) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? kDone
                                                 : DosErrorFromErrno(errno, Transfer::kNone);
  }
  if (::fstat(lock.handle, &locked) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  leads = named.st_dev == locked.st_dev && named.st_ino == locked.st_ino;
  return kDone;
}

DosError PosixFileSystem::Watch(Lock& lock) {
  struct stat status {};
  if (::fstat(lock.handle, &status) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  lock.watched = VersionOf(status);
  return kDone;
}

DosError PosixFileSystem::Unchanged(Lock& lock, bool& unchanged) {
  unchanged = false;
  bool waits = false;
  if (DosError error = WriterWaits(lock, waits); error != kDone) {
    return error;
  }
  if (waits) {
    // A writer waits in its open; let it go on. The pass that it spoiled starts again.
    LetWritersGo(lock);
    return kDone;
  }
  struct stat status {};
  if (::fstat(lock.handle, &status) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  unchanged = VersionOf(status) == lock.watched;
  return kDone;
}

DosError PosixFileSystem::Delete(const Directory& directory, std::string_view name) {
  std::string leaf(name);
  int at = HandleOf(directory);
  struct stat status {};
  if (::fstatat(at, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
      IsReadOnly(status)) {
    return kAccessDenied;
  }
  if (::unlinkat(at, leaf.c_str(), 0) != 0) {
    return DosErrorFromErrno(errno, Transfer::kNone);
  }
  return kDone;
}

DosError PosixFileSystem::Link(const Directory& directory, std::string_view name,
                               std::string_view newName) {
  std::string from(name);
  std::string to(newName);
  int at = HandleOf(directory);
  if (::linkat(at, from.c_str(), at, to.c_str(), 0) != 0) {
    int error = errno;
    return IsUnsupported(error) ? kInvalidFunction : DosErrorFromErrno(error, Transfer::kNone);
  }
  return kDone;
}

DosError PosixFileSystem::Rename(const Directory& directory, std::string_view name,
                                 std::string_view newName, RenameMode mode) {
  std::string from(name);
  std::string to(newName);
  int at = HandleOf(directory);
  switch (mode) {
    case RenameMode::kReplace:
      if (::renameat(at, from.c_str(), at, to.c_str()) != 0) {
        return DosErrorFromErrno(errno, Transfer::kNone);
      }
      return kDone;
    case RenameMode::kNoReplace:
      if (::renameat2(at, from.c_str(), at, to.c_str(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        // EINVAL says the flag is unsupported, never that the name is free.
        if (error == EINVAL || error == ENOSYS) {
          return RenameWithoutReplacing(at, from.c_str(), to.c_str());
        }
        return DosErrorFromErrno(error, Transfer::kNone);
      }
      return kDone;
    case RenameMode::kExchange:
      if (::renameat2(at, from.c_str(), at, to.c_str(), RENAME_EXCHANGE) != 0) {
        int error = errno;
        return (error == EINVAL || error == ENOSYS) ? kInvalidFunction
                                                    : DosErrorFromErrno(error, Transfer::kNone);
      }
      return kDone;
  }
  return kInvalidFunction;
}

DosError PosixFileSystem::Inspect(const Directory& directory, std::string_view name,
                                  FileFacts& facts) {
  facts = FileFacts{};
  std::string leaf(name);
  int at = HandleOf(directory);
  struct stat status {};
  if (::fstatat(at, leaf.c_str(), &status, directory.followsLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? kDone : DosErrorFromErrno(errno, Transfer::kNone);
  }
  facts.exists = true;
  facts.regular = S_ISREG(status.st_mode);
  facts.readOnly = IsReadOnly(status);
  facts.size = static_cast<std::uint64_t>(status.st_size);
  int wanted = S_ISDIR(status.st_mode) ? W_OK | X_OK : W_OK;
  facts.mayWrite = ::faccessat(at, leaf.c_str(), wanted, AT_EACCESS) == 0;
  facts.othersOwn = ::geteuid() != 0 && status.st_uid != ::geteuid();
  return kDone;
}

std::string PosixFileSystem::HolderOf(const File& file) {
  // The kernel lists every lock in /proc/locks: "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0
  // EOF", the device in hexadecimal and the file's number in decimal.
  struct stat status {};
  if (::fstat(file.handle, &status) != 0) {
    return {};
  }
  char device[64];
  static_cast<void>(std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(status.st_dev),
                                  minor(status.st_dev),
                                  static_cast<unsigned long long>(status.st_ino)));
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) {
    return {};
  }
  std::string holder;
  char line[256];
  while (holder.empty() && std::fgets(line, sizeof line, locks) != nullptr) {
    std::istringstream fields(line);
    std::string number;
    std::string kind;
    std::string mode;
    std::string access;
    std::string process;
    std::string where;
    fields >> number >> kind >> mode >> access >> process >> where;
    long pid = std::strtol(process.c_str(), nullptr, 10);
    if (fields && kind != "->" && where == device && pid > 0 && pid != ::getpid()) {
      std::string comm = "/proc/" + std::to_string(pid) + "/comm";
      std::FILE* name = std::fopen(comm.c_str(), "re");
      char program[64] = {};
      if (name != nullptr) {
        if (std::fgets(program, sizeof program, name) == nullptr) {
          program[0] = '\0';
        }
        static_cast<void>(std::fclose(name));
      }
      std::string named(program);
      named.erase(named.find_last_not_of('\n') + 1);
      holder =
          (named.empty() ? std::string("a program") : named) + ", process " + std::to_string(pid);
    }
  }
  static_cast<void>(std::fclose(locks));
  return holder;
}

DosError PosixFileSystem::SyncDirectory(const Directory& directory) {
  // Some file systems cannot sync a directory and say so with EINVAL; nothing is lost there.
  if (::fsync(HandleOf(directory)) != 0 && errno != EINVAL) {
    return DosErrorFromErrno(errno, Transfer::kWriting);
  }
  return kDone;
}

}  // namespace host
