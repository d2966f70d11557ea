// The terminal of the real process, the program's arguments, and the signal handlers that are
// not the leases' (host/linux/lease_signals.cpp): the break key, and SIGXFSZ.
#include "host/posix/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "host/program_arguments.h"

namespace host {
namespace {

volatile std::sig_atomic_t pendingBreak = 0;

// The handler only notes the break; the console writer acts on it between write statements.
extern "C" void NoteBreak(int /*signal*/) {
  pendingBreak = 1;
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

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace host
