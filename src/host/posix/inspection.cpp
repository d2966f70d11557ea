// Looks that change nothing: what a name in the run's directory is, and which names it holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos_errors.h"
#include "host/posix/files.h"
#include "host/posix/helpers.h"
#include "host/posix/spellings.h"

namespace host {

using posix::HandleOf;
using posix::IsReadOnly;

// A name that isn't there is no error: the result is kDone with `exists` false, and other failures
// of the look return an error.
DosError PosixFileSystem::Inspect(const Directory& directory, std::string_view name,
                                  FileFacts& facts) {
  facts = FileFacts{};
  std::string leaf(name);
  int at = HandleOf(directory);
  struct stat status {};
  struct stat own {};
  // Looked at apart from `status`, which describes the target where links are followed: a dangling
  // link then gives `link` true and `exists` false.
  bool link = ::fstatat(at, leaf.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
  if (::fstatat(at, leaf.c_str(), &status, directory.followsLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    int error = errno;
    facts.link = link;
    return error == ENOENT ? kDone : DosErrorFromErrno(error, Transfer::kNone);
  }
  facts.link = link;
  facts.exists = true;
  facts.regular = S_ISREG(status.st_mode);
  facts.readOnly = IsReadOnly(status);
  facts.size = static_cast<std::uint64_t>(status.st_size);
  facts.identity = {.device = static_cast<std::uint64_t>(status.st_dev),
                    .index = static_cast<std::uint64_t>(status.st_ino)};
  // Nanoseconds since the epoch, in 64 bits: 2 s and 5 ns give 2'000'000'005.
  facts.modified = status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec;
  facts.changed = status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec;
  // Adding or removing names in a directory takes search permission as well as write.
  int wanted = S_ISDIR(status.st_mode) ? W_OK | X_OK : W_OK;
  // AT_EACCESS asks for the effective user, whose rights opens use, not the real one.
  facts.mayWrite = ::faccessat(at, leaf.c_str(), wanted, AT_EACCESS) == 0;
  // Always false for root.
  facts.othersOwn = ::geteuid() != 0 && status.st_uid != ::geteuid();
  return kDone;
}

std::vector<std::string> PosixFileSystem::NamesIn(const Directory& directory) {
  return ListDirectory(HandleOf(directory));
}

}  // namespace host
