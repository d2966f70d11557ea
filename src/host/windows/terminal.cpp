// The terminal of the real process on Windows, its break keys, and the program's arguments.
#include "host/windows/terminal.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#undef WriteConsole  // the Terminal method, not the Windows macro

#include <atomic>
#include <cstdio>

#include "host/program_arguments.h"

namespace host {
namespace {

// Set by the console's control handler, which Windows runs on a thread of its own; the
// console writer acts on it between write statements.
std::atomic<bool> pendingBreak{false};

BOOL WINAPI NoteBreak(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    pendingBreak = true;
    return TRUE;
  }
  return FALSE;
}

void WriteAll(DWORD which, std::string_view bytes) {
  HANDLE handle = ::GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 20));
    if (::WriteFile(handle, bytes.data(), chunk, &written, nullptr) == 0 || written == 0) {
      return;  // A console that cannot be written to has nobody reading it.
    }
    bytes.remove_prefix(written);
  }
}

}  // namespace

WindowsTerminal::WindowsTerminal() {
  static_cast<void>(::_setmode(::_fileno(stdout), _O_BINARY));
  static_cast<void>(::_setmode(::_fileno(stderr), _O_BINARY));
}

void WindowsTerminal::WriteConsole(std::string_view bytes) {
  WriteAll(STD_ERROR_HANDLE, bytes);
}

void WindowsTerminal::WriteStandardOutput(std::string_view bytes) {
  WriteAll(STD_OUTPUT_HANDLE, bytes);
}

void WindowsTerminal::TakeOverBreak() {
  tookOver_ = ::SetConsoleCtrlHandler(NoteBreak, TRUE) != 0;
}

void WindowsTerminal::GiveBackBreak() {
  if (tookOver_) {
    ::SetConsoleCtrlHandler(NoteBreak, FALSE);
    tookOver_ = false;
  }
}

bool WindowsTerminal::TakePendingBreak() {
  return pendingBreak.exchange(false);
}

void WindowsTerminal::DiscardPendingInput() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (::GetConsoleMode(input, &mode) != 0) {
    ::FlushConsoleInputBuffer(input);
  }
}

std::vector<std::string> ProgramArguments(int /*argc*/, char** /*argv*/) {
  return {CommandTail(::GetCommandLineA())};
}

}  // namespace host
