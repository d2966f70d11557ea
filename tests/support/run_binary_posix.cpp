#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace testing_support {

BinaryRun RunBinary(const std::string& path, const std::vector<std::string>& arguments,
                    const BinaryRunOptions& options) {
  TempDir capture;
  std::string outPath = (capture / "stdout").string();
  std::string errPath = (capture / "stderr").string();
  ExecArguments exec(path, arguments);

  pid_t child = ::fork();
  if (child < 0) {
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
      ::_exit(126);
    }
    for (const auto& [name, value] : options.environment) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    static_cast<void>(::signal(SIGINT, SIG_DFL));
    if (options.fileSizeLimit >= 0) {
      static_cast<void>(::signal(SIGXFSZ, SIG_IGN));
      struct rlimit limit {};
      limit.rlim_cur = static_cast<rlim_t>(options.fileSizeLimit);
      limit.rlim_max = static_cast<rlim_t>(options.fileSizeLimit);
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.breakPending) {
      sigset_t breakOnly;
      sigemptyset(&breakOnly);
      sigaddset(&breakOnly, SIGINT);
      ::sigprocmask(SIG_BLOCK, &breakOnly, nullptr);
      static_cast<void>(::raise(SIGINT));  // stays pending across exec, since it is blocked
    }
    if (options.timeLimitSeconds > 0) {
      static_cast<void>(::signal(SIGALRM, SIG_DFL));
      ::alarm(options.timeLimitSeconds);  // an alarm outlives exec
    }
    ::execv(exec.path(), exec.argv());
    ::_exit(127);
  }
  // The wait has a deadline of its own, also for a program run without a time limit: one that
  // never ends is killed then, and the test fails saying so instead of waiting on.
  const unsigned deadline = options.timeLimitSeconds > 0 ? options.timeLimitSeconds + 30 : 180;
  bool killed = false;
  int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (ended >= 0) {
    pollfd done{ended, POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(deadline);
    int polled = 0;
    do {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      until - std::chrono::steady_clock::now())
                      .count();
      polled = ::poll(&done, 1, static_cast<int>(std::max<long long>(left, 0)));
    } while (polled < 0 && errno == EINTR);
    ::close(ended);
    if (polled == 0) {
      ::kill(child, SIGKILL);
      killed = true;
    }
  }
  int wstatus = 0;
  while (::waitpid(child, &wstatus, 0) < 0) {
  }
  BinaryRun run;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.standardOutput = ReadFile(outPath);
  run.console = ReadFile(errPath);
  if (killed) {
    run.console += "\n(" + path + " had not ended after " + std::to_string(deadline) +
                   " s: the test killed it)\n";
  }
  return run;
}

}  // namespace testing_support
