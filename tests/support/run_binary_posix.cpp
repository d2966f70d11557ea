#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "support/temp_dir.h"

namespace testing_support {
namespace {

// Whether the recorder records a call of this number: one that changes a name or flushes.
bool Recorded(long call) {
  switch (call) {
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_link:
    case SYS_linkat:
    case SYS_unlink:
    case SYS_unlinkat:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_syncfs:
    case SYS_sync:
      return true;
    default:
      return false;
  }
}

// A string of the stopped process's, read from its memory (which its tracer may read);
// empty where it cannot be read.
std::string StringOf(pid_t pid, std::uint64_t address) {
  std::string text;
  int memory = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) {
    return text;
  }
  char chunk[256];
  while (address != 0 && text.size() < 4096) {
    ssize_t got = ::pread(memory, chunk, sizeof chunk, static_cast<off_t>(address));
    if (got <= 0) {
      break;
    }
    std::string_view read(chunk, static_cast<std::size_t>(got));
    std::size_t end = read.find('\0');
    text += read.substr(0, end);
    if (end != std::string_view::npos) {
      break;
    }
    address += static_cast<std::uint64_t>(got);
  }
  ::close(memory);
  return text;
}

// The path of a descriptor of the stopped process's.
std::string PathOf(pid_t pid, std::uint64_t fd) {
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  return error ? std::string() : target.string();
}

// The call as the process entered it: its number, flags and names.
RecordedCall EnteredCall(pid_t pid, const __ptrace_syscall_info& info) {
  RecordedCall call;
  call.call = static_cast<long>(info.entry.nr);
  const auto& args = info.entry.args;
  switch (call.call) {
    case SYS_rename:
    case SYS_link:
      call.name = StringOf(pid, args[0]);
      call.other = StringOf(pid, args[1]);
      break;
    case SYS_renameat:
    case SYS_linkat:
      call.name = StringOf(pid, args[1]);
      call.other = StringOf(pid, args[3]);
      break;
    case SYS_renameat2:
      call.name = StringOf(pid, args[1]);
      call.other = StringOf(pid, args[3]);
      call.flags = static_cast<unsigned long>(args[4]);
      break;
    case SYS_unlink:
      call.name = StringOf(pid, args[0]);
      break;
    case SYS_unlinkat:
      call.name = StringOf(pid, args[1]);
      break;
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_syncfs:
      call.name = PathOf(pid, args[0]);
      break;
    default:
      break;
  }
  return call;
}

// The recorder: follows the child and every process it starts from one system call to the
// next, records the calls that change a name or flush, kills the one that makes the chosen
// call, and lets every other signal through. Returns whether the kill was placed; `ended` gets
// the child's own wait status.
bool TraceAndKill(pid_t child, const KillAt& at, int& ended, std::vector<RecordedCall>& calls) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
               PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
  std::set<pid_t> known{child};
  std::map<pid_t, RecordedCall> entered;  // a recorded call each process is in
  int seen = 0;
  bool placed = false;
  pid_t armed = -1;
  for (;;) {
    pid_t pid = ::waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) {
        continue;
      }
      return placed;  // no process of the run is left
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (pid == child) {
        ended = status;
      }
      continue;
    }
    if (!WIFSTOPPED(status)) {
      continue;
    }
    int signal = WSTOPSIG(status);
    int deliver = 0;
    if (signal == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        long number = static_cast<long>(info.entry.nr);
        bool recorded = Recorded(number);
        if (recorded) {
          entered[pid] = EnteredCall(pid, info);
        }
        bool chosen = at.recorded > 0
                          ? recorded && static_cast<int>(calls.size()) + 1 == at.recorded
                          : number == at.call && ++seen == at.occurrence;
        if (!placed && chosen) {
          if (at.after) {
            armed = pid;
          } else {
            ::kill(pid, SIGKILL);
            placed = true;
          }
        }
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        if (auto call = entered.find(pid); call != entered.end()) {
          call->second.result = static_cast<long>(info.exit.rval);
          calls.push_back(std::move(call->second));
          entered.erase(call);
          if (at.atRecorded && !(placed || pid == armed)) {
            at.atRecorded(pid, calls.back(), static_cast<int>(calls.size()));
          }
        }
        if (pid == armed) {
          ::kill(pid, SIGKILL);
          placed = true;
          armed = -1;
        }
      }
    } else if ((status >> 16) == 0 && (signal != SIGSTOP || known.contains(pid))) {
      // A signal for the process; a fork, a vfork, a clone or the exec (an event stop) and a
      // new process's first stop pass without one.
      deliver = signal;
    }
    known.insert(pid);
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
  }
}

// The recorded calls, a line each, as the recorder hands them to the test's process.
std::string CallLines(const std::vector<RecordedCall>& calls) {
  std::string lines;
  for (const RecordedCall& call : calls) {
    lines += std::to_string(call.call) + " " + std::to_string(call.flags) + " " +
             std::to_string(call.result) + "\t" + call.name + "\t" + call.other + "\n";
  }
  return lines;
}

std::vector<RecordedCall> ParseCallLines(std::string_view lines) {
  std::vector<RecordedCall> calls;
  while (!lines.empty()) {
    std::size_t end = lines.find('\n');
    std::string line(lines.substr(0, end));
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    std::size_t tab = line.find('\t');
    std::size_t second = tab == std::string::npos ? tab : line.find('\t', tab + 1);
    if (second == std::string::npos) {
      continue;
    }
    RecordedCall call;
    char* next = nullptr;
    call.call = std::strtol(line.c_str(), &next, 10);
    call.flags = std::strtoul(next, &next, 10);
    call.result = std::strtol(next, &next, 10);
    call.name = line.substr(tab + 1, second - tab - 1);
    call.other = line.substr(second + 1);
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace

BinaryRun RunBinary(const std::string& path, const std::vector<std::string>& arguments,
                    const BinaryRunOptions& options) {
  TempDir capture;
  std::string outPath = (capture / "stdout").string();
  std::string errPath = (capture / "stderr").string();
  std::string tracePath = (capture / "trace").string();
  ExecArguments exec(path, arguments);
  const bool traced =
      options.killAt.call >= 0 || options.killAt.recorded > 0 || options.recordCalls;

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
    if (traced) {
      // A sanitizer build's leak check stops the process's threads through ptrace, which a
      // traced process cannot: under the recorder it would end the run with an error of its own.
      ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    }
    static_cast<void>(::signal(SIGINT, SIG_DFL));
    if (options.fileSizeLimit >= 0) {
      static_cast<void>(::signal(SIGXFSZ, options.fileSizeSignal ? SIG_DFL : SIG_IGN));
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
    if (traced) {
      // The recorder is a process of its own, the parent of the run's first process alone, so
      // that it waits for the run's processes and for no other child of the test's.
      pid_t tracedRun = ::fork();
      if (tracedRun < 0) {
        ::_exit(126);
      }
      if (tracedRun > 0) {
        int ended = 0;
        std::vector<RecordedCall> calls;
        bool placed = TraceAndKill(tracedRun, options.killAt, ended, calls);
        std::string told =
            std::to_string(placed ? 1 : 0) + " " + std::to_string(ended) + "\n" + CallLines(calls);
        int fd = ::open(tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool kept =
            fd >= 0 && ::write(fd, told.data(), told.size()) == static_cast<ssize_t>(told.size());
        ::_exit(fd >= 0 && ::close(fd) == 0 && kept ? 0 : 126);
      }
    }
    if (options.timeLimitSeconds > 0) {
      static_cast<void>(::signal(SIGALRM, SIG_DFL));
      ::alarm(options.timeLimitSeconds);  // an alarm outlives exec
    }
    if (traced) {
      ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      static_cast<void>(::raise(SIGSTOP));
    }
    ::execv(exec.path(), exec.argv());
    ::_exit(127);
  }
  // The wait has a deadline of its own, also for a program run without a time limit: one that
  // never ends is killed then, and the test fails saying so instead of waiting on.
  const unsigned deadline = options.timeLimitSeconds > 0 ? options.timeLimitSeconds + 30 : 180;
  bool overdue = false;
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
      ::kill(child, SIGKILL);  // the recorder's too: its run dies with it
      overdue = true;
    }
  }
  int wstatus = 0;
  while (::waitpid(child, &wstatus, 0) < 0) {
  }
  bool placedKill = false;
  std::vector<RecordedCall> calls;
  if (traced) {
    // The recorder's word: whether the kill was placed, and the run's wait status.
    std::string told = ReadFile(tracePath);
    char* end = nullptr;
    long placed = std::strtol(told.c_str(), &end, 10);
    const char* rest = end;
    long runEnded = std::strtol(rest, &end, 10);
    if (end == rest) {
      runEnded = 0x7f00;  // no word from the recorder: as though the run could not start
    }
    wstatus = static_cast<int>(runEnded);
    placedKill = placed != 0;
    if (std::size_t lineEnd = told.find('\n'); lineEnd != std::string::npos) {
      calls = ParseCallLines(std::string_view(told).substr(lineEnd + 1));
    }
  }
  BinaryRun run;
  run.killed = placedKill;
  run.calls = std::move(calls);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.standardOutput = ReadFile(outPath);
  run.console = ReadFile(errPath);
  if (overdue) {
    run.console += "\n(" + path + " had not ended after " + std::to_string(deadline) +
                   " s: the test killed it)\n";
  }
  return run;
}

}  // namespace testing_support
