// What the process asks of Linux about itself: its own open files seen again by name, and its
// ties to the process that started it.
#include "host/linux/own_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace host {

int ReopenForReading(int fd) {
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
  return -1;
}

void TieToParent() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
}

}  // namespace host
