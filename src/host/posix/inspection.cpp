// Looks that change nothing: what a name in the run's directory is, and which program holds a
// lock on a file, as /proc/locks tells.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "host/dos_errors.h"
#include "host/posix/files.h"
#include "host/posix/helpers.h"

namespace host {
namespace {

using posix::HandleOf;
using posix::IsReadOnly;

}  // namespace

DosError PosixFileSystem::Inspect(const Directory& directory, std::string_view name,
                                  FileFacts& facts) {
  facts = FileFacts{};
  std::string leaf(name);
  int at = HandleOf(directory);
  struct stat status {};
  struct stat own {};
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

}  // namespace host
