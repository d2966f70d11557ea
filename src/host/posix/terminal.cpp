// The terminal of the real process, the program's arguments, and every signal handler of the
// program: the break key, a lease's break that lets the lease go at once, the stop at a
// terminal that lets the leases go first, SIGIO, and SIGXFSZ.
#include "host/posix/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "host/linux/lease_table.h"
#include "host/program_arguments.h"

namespace host {
namespace {

volatile std::sig_atomic_t pendingBreak = 0;

// The handler only notes the break; the console writer acts on it between write statements.
extern "C" void NoteBreak(int /*signal*/) {
  pendingBreak = 1;
}

// A writer's open waits on one of the run's leases: the lease goes at once, and the writer with
// it. The run learns of it when it next asks (WrittenSince).
extern "C" void LetLeaseGoForWriter(int /*signal*/, siginfo_t* info, void* /*context*/) {
  int savedErrno = errno;
  posix::LetLeaseGo(info->si_fd);
  errno = savedErrno;
}

// A stop at the terminal (Ctrl-Z) lets every lease go first, unless the run holds two: then it
// waits until the run lets one go (EndLease).
extern "C" void LetLeasesGoAndStop(int /*signal*/) {
  int savedErrno = errno;
  if (posix::LeasesHeld() >= 2) {
    posix::NoteStopWaiting();
    errno = savedErrno;
    return;
  }
  posix::LetEveryLeaseGo();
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

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;  // A console that cannot be written to has nobody reading it.
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void ProcessTerminal::WriteConsole(std::string_view bytes) {
  WriteAll(STDERR_FILENO, bytes);
}

void ProcessTerminal::WriteStandardOutput(std::string_view bytes) {
  WriteAll(STDOUT_FILENO, bytes);
}

void ProcessTerminal::TakeOverBreak() {
  struct sigaction action {};
  action.sa_handler = NoteBreak;
  sigemptyset(&action.sa_mask);
  // System calls restart after the handler, so a break never cuts a file operation short.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousAction_);

  // A break that arrived while SIGINT was blocked is delivered now and honoured at the next
  // write statement.
  sigset_t breakOnly;
  sigemptyset(&breakOnly);
  sigaddset(&breakOnly, SIGINT);
  sigprocmask(SIG_UNBLOCK, &breakOnly, &previousMask_);

  // A write past the file-size limit fails with EFBIG, a stop like a full disk, instead of
  // killing the run with its work file left; the processes a root run forks keep it so.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
  tookOver_ = true;
}

void ProcessTerminal::GiveBackBreak() {
  if (!tookOver_) {
    return;
  }
  sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
  sigaction(SIGINT, &previousAction_, nullptr);
  tookOver_ = false;
}

bool ProcessTerminal::TakePendingBreak() {
  if (pendingBreak == 0) {
    return false;
  }
  pendingBreak = 0;
  return true;
}

void ProcessTerminal::DiscardPendingInput() {
  if (::isatty(STDIN_FILENO) == 1) {
    ::tcflush(STDIN_FILENO, TCIFLUSH);
  }
}

int posix::LeaseBreakSignal() {
  return SIGRTMIN + 1;
}

sigset_t posix::LeaseSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTSTP);
  sigaddset(&signals, LeaseBreakSignal());
  return signals;
}

void posix::HandleLeaseSignals() {
  static bool handled = false;
  if (!handled) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGIO, &ignore, nullptr);
    // Each handler runs with the other blocked, so that they never meet in the lease table.
    struct sigaction broken {};
    broken.sa_sigaction = LetLeaseGoForWriter;
    broken.sa_mask = LeaseSignals();
    broken.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigaction(LeaseBreakSignal(), &broken, nullptr);
    struct sigaction stop {};
    stop.sa_handler = LetLeasesGoAndStop;
    stop.sa_mask = LeaseSignals();
    stop.sa_flags = SA_RESTART;
    ::sigaction(SIGTSTP, &stop, nullptr);
    handled = true;
  }
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace host
