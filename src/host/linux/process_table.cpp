// Which other program holds a lock on a file, as /proc/locks tells, and which have it open for
// writing or mapped writable, as each process's /proc entries tell.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/linux/process_table.h"
#include "host/posix/files.h"

namespace host {
namespace {

// The program's name as the kernel keeps it ("boardnode"); empty where it cannot be read.
std::string ProgramName(long pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/comm";
  std::FILE* comm = std::fopen(path.c_str(), "re");
  if (comm == nullptr) {
    return {};
  }
  char program[64] = {};
  if (std::fgets(program, sizeof program, comm) == nullptr) {
    program[0] = '\0';
  }
  static_cast<void>(std::fclose(comm));
  std::string named(program);
  named.erase(named.find_last_not_of('\n') + 1);
  return named;
}

// Whether the descriptor, whose /proc/PID/fdinfo entry is named, was opened for writing: its
// "flags:" line holds the open's flags in octal.
bool OpenForWriting(const std::string& fdinfo) {
  std::FILE* info = std::fopen(fdinfo.c_str(), "re");
  if (info == nullptr) {
    return false;
  }
  bool writing = false;
  char line[256];
  while (std::fgets(line, sizeof line, info) != nullptr) {
    if (std::string_view(line).starts_with("flags:")) {
      unsigned long flags = std::strtoul(line + 6, nullptr, 8);
      writing = (flags & O_ACCMODE) != O_RDONLY;
      break;
    }
  }
  static_cast<void>(std::fclose(info));
  return writing;
}

// Whether the process has a descriptor open for writing on the file.
bool HasOpenForWriting(const std::string& process, const struct stat& file) {
  std::string fds = process + "/fd";
  DIR* listing = ::opendir(fds.c_str());
  if (listing == nullptr) {
    return false;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(listing)) {
    struct stat status {};
    if (entry->d_name[0] != '.' && ::fstatat(::dirfd(listing), entry->d_name, &status, 0) == 0 &&
        status.st_dev == file.st_dev && status.st_ino == file.st_ino &&
        OpenForWriting(process + "/fdinfo/" + entry->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

// Whether the process maps the file shared and writable: a line of /proc/PID/maps such as
// "7f00-7f01 rw-s 00000000 08:01 1234 /srv/mireth/MWORK/M0012.PTR", the device in hexadecimal.
bool MapsWritable(const std::string& process, const struct stat& file) {
  std::FILE* maps = std::fopen((process + "/maps").c_str(), "re");
  if (maps == nullptr) {
    return false;
  }
  char device[32];
  static_cast<void>(
      std::snprintf(device, sizeof device, "%02x:%02x", major(file.st_dev), minor(file.st_dev)));
  bool found = false;
  char line[4096];
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    std::istringstream fields(line);
    std::string range;
    std::string access;
    std::string offset;
    std::string where;
    unsigned long long inode = 0;
    fields >> range >> access >> offset >> where >> inode;
    found = fields && access.size() == 4 && access[1] == 'w' && access[3] == 's' &&
            where == device && inode == file.st_ino;
  }
  static_cast<void>(std::fclose(maps));
  return found;
}

}  // namespace

std::string ProcessTable::HolderOf(const File& file) {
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

bool ProcessTable::LockedByOtherProgramsAlone(const File& file) {
  struct stat status {};
  struct stat own {};
  if (::fstat(file.handle, &status) != 0 || ::stat("/proc/self/exe", &own) != 0) {
    return false;
  }
  // The file by its number alone: the device /proc/locks tells is the volume's, which is not
  // the one a file tells on every file system (a btrfs subvolume's). A lock on another file of
  // that number adds holders to tell apart: of this program's, it makes the answer false.
  const std::string number = ":" + std::to_string(status.st_ino);
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) {
    return false;
  }
  // Every holder and every waiter ("->") of a lock on the file: each must be told apart from
  // this program by its program file, and by its name too: a run of another install or build
  // of this program (or one whose program file an upgrade replaced while it ran) runs another
  // file under the same name. A board's program of that name counts as a run: the answer
  // errs only towards leaving the names to the next run.
  const std::string ownName = ProgramName(::getpid());
  bool seen = false;
  bool others = true;
  char line[256];
  while (others && std::fgets(line, sizeof line, locks) != nullptr) {
    std::istringstream fields(line);
    std::string index;
    std::string kind;
    fields >> index >> kind;
    if (kind == "->") {
      fields >> kind;
    }
    std::string mode;
    std::string access;
    std::string process;
    std::string where;
    fields >> mode >> access >> process >> where;
    long pid = std::strtol(process.c_str(), nullptr, 10);
    if (!fields || !where.ends_with(number)) {
      continue;
    }
    struct stat program {};
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    seen = true;
    std::string name = pid > 0 ? ProgramName(pid) : std::string();
    others = pid > 0 && pid != ::getpid() && ::stat(exe.c_str(), &program) == 0 &&
             (program.st_dev != own.st_dev || program.st_ino != own.st_ino) && !name.empty() &&
             name != ownName;
  }
  static_cast<void>(std::fclose(locks));
  return seen && others;
}

std::string ProcessTable::WritersOf(const File& file) {
  struct stat status {};
  if (::fstat(file.handle, &status) != 0) {
    return {};
  }
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) {
    return {};
  }
  std::vector<long> writers;
  while (const dirent* entry = ::readdir(processes)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) {
      continue;
    }
    std::string process = std::string("/proc/") + entry->d_name;
    if (HasOpenForWriting(process, status) || MapsWritable(process, status)) {
      writers.push_back(pid);
    }
  }
  ::closedir(processes);
  std::sort(writers.begin(), writers.end());
  std::string named;
  for (long pid : writers) {
    std::string program = ProgramName(pid);
    named += (named.empty() ? "" : "; ") + (program.empty() ? std::string("a program") : program) +
             ", process " + std::to_string(pid);
  }
  return named;
}

OtherPrograms* PosixFileSystem::OtherProgramsHere() {
  static ProcessTable processes;
  return &processes;
}

}  // namespace host
