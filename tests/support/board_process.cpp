#include "support/board_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace testing_support {
namespace {

// Whether the process sleeps in the kernel waiting for a lease to be let go.
bool WaitsOnLease(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/wchan";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char where[64] = {};
  ssize_t got = ::read(fd, where, sizeof where - 1);
  ::close(fd);
  return got > 0 &&
         std::string(where, static_cast<std::size_t>(got)).find("break_lease") != std::string::npos;
}

}  // namespace

BoardProcess::BoardProcess(const std::function<bool()>& action) : pid_(::fork()) {
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // A node of the board's shares no open file with the run: an inherited descriptor of a
    // file the run holds a lease through would keep the lease when the run lets it go.
    for (int fd = 3; fd < 1024; ++fd) {
      ::close(fd);
    }
    ::_exit(action() ? 0 : 1);
  }
  // Until it has ended or waits on a lease; a second at most, for a machine under load.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < giveUp) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      finished_ = true;
      succeeded_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      return;
    }
    if (WaitsOnLease(pid_)) {
      waited_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

BoardProcess::~BoardProcess() {
  Finish();
}

bool BoardProcess::Finish() {
  if (!finished_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
    finished_ = true;
    succeeded_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return succeeded_;
}

}  // namespace testing_support
