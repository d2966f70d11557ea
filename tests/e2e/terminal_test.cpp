// ## Ctrl-C typed at a real terminal: the binary runs in a pseudo-terminal, as under a
// ## terminal emulator, and the interrupt character goes through the terminal's own line
// ## discipline to the foreground process group. "^C" CR LF, status 255, the keys typed
// ## ahead are gone, and the files are as a break leaves them.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e/conference_test.h"
#include "support/conference_holder.h"
#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A terminal in canonical mode with signals on, and with neither echo nor output processing,
// so that the program's bytes arrive exactly as written.
termios TerminalSettings() {
  termios settings{};
  settings.c_cflag = CS8 | CREAD;
  settings.c_lflag = ISIG | ICANON;
  for (cc_t& c : settings.c_cc) {
    c = _POSIX_VDISABLE;
  }
  settings.c_cc[VINTR] = 0x03;  // Ctrl-C
  settings.c_cc[VEOF] = 0x04;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  cfsetispeed(&settings, B38400);
  cfsetospeed(&settings, B38400);
  return settings;
}

struct TerminalRun {
  int status = -1;       // ZAPMARK's exit status
  std::string screen;    // everything it wrote to the terminal
  int queuedInput = -1;  // bytes still waiting to be read on the terminal afterwards
};

// A session in a new pseudo-terminal: a small shell leads it and runs ZAPMARK in its
// foreground; once ZAPMARK has ended the shell tells how much typed input is left unread.
class TerminalSession {
 public:
  TerminalSession(const std::vector<std::string>& arguments, const fs::path& directory,
                  bool breakBeforeStart) {
    int go[2];
    int report[2];
    if (::pipe(go) != 0 || ::pipe(report) != 0) {
      throw std::runtime_error("pipe failed");
    }
    termios settings = TerminalSettings();
    shell_ = ::forkpty(&master_, nullptr, &settings, nullptr);
    if (shell_ < 0) {
      throw std::runtime_error("forkpty failed");
    }
    if (shell_ == 0) {
      RunShell(arguments, directory, breakBeforeStart, go[0], report[1]);
    }
    ::close(go[0]);
    ::close(report[1]);
    go_ = go[1];
    report_ = report[0];
    // ZAPMARK's process exists before any key is typed, so that it gets the interrupt too.
    char ready = 0;
    if (::read(report_, &ready, 1) != 1) {
      throw std::runtime_error("the terminal session did not start");
    }
  }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  ~TerminalSession() {
    if (shell_ > 0) {
      ::kill(shell_, SIGKILL);
      ::waitpid(shell_, nullptr, 0);
    }
    for (int fd : {master_, go_, report_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }

  // Keys typed at the terminal.
  void Type(const std::string& keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // The terminal works on typed keys after the write that types them returns: waits until it
  // has queued `bytes` of a line for reading, so that everything typed before is dealt with.
  void WaitUntilQueued(int bytes) const {
    int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    auto end = Clock::now() + std::chrono::seconds(10);
    int queued = 0;
    while (Clock::now() < end && (::ioctl(slave, FIONREAD, &queued) != 0 || queued < bytes)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(slave);
    ASSERT_GE(queued, bytes);
  }
  // ZAPMARK starts.
  void Start() {
    char byte = 'g';
    ASSERT_EQ(::write(go_, &byte, 1), 1);
    ::close(go_);
    go_ = -1;
  }
  // Reads the screen until `text` is on it, for up to ten seconds.
  bool ShowsWithin(const std::string& text) {
    auto end = Clock::now() + std::chrono::seconds(10);
    while (screen_.find(text) == std::string::npos && Clock::now() < end) {
      if (!ReadSome(100)) {
        break;
      }
    }
    return screen_.find(text) != std::string::npos;
  }
  TerminalRun Finish() {
    while (ReadSome(10'000)) {
    }
    TerminalRun run;
    int values[2] = {-1, -1};
    if (::read(report_, values, sizeof values) == static_cast<ssize_t>(sizeof values)) {
      run.status = values[0];
      run.queuedInput = values[1];
    }
    ::waitpid(shell_, nullptr, 0);
    shell_ = -1;
    run.screen = screen_;
    return run;
  }

 private:
  [[noreturn]] static void RunShell(const std::vector<std::string>& arguments,
                                    const fs::path& directory, bool breakBeforeStart, int go,
                                    int report) {
    // The shell outlives the interrupt; ZAPMARK gets it as well, blocked until it starts when
    // the break is to come before it.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::sigprocmask(SIG_BLOCK, &interrupt, nullptr);
    pid_t zapmark = ::fork();
    if (zapmark == 0) {
      if (!breakBeforeStart) {
        ::sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
      }
      char byte = 'r';
      if (::write(report, &byte, 1) != 1) {
        ::_exit(126);
      }
      if (::read(go, &byte, 1) != 1 || ::chdir(directory.c_str()) != 0) {
        ::_exit(126);
      }
      ExecArguments exec(ZapmarkBinaryPath(), arguments);
      ::execv(exec.path(), exec.argv());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(zapmark, &status, 0);
    int queued = -1;
    ::ioctl(STDIN_FILENO, FIONREAD, &queued);
    int values[2] = {WIFEXITED(status) ? WEXITSTATUS(status) : -1, queued};
    static_cast<void>(::write(report, values, sizeof values));
    ::_exit(0);
  }

  bool ReadSome(int milliseconds) {
    pollfd wanted{master_, POLLIN, 0};
    if (::poll(&wanted, 1, milliseconds) <= 0) {
      return false;
    }
    char buffer[4096];
    ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) {
      return false;  // EIO: every end of the terminal's other side is closed
    }
    screen_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  pid_t shell_ = -1;
  int master_ = -1;
  int go_ = -1;
  int report_ = -1;
  std::string screen_;
};

// ## Ctrl-C typed before the usage screen appears, then more keys: the break is acted on at
// ## the first statement the program writes, and the keys typed after it are thrown away.
TEST(TerminalTest, CtrlCTypedAheadOfTheUsageScreenEndsWith255) {
  TempDir dir;
  TerminalSession session({}, dir.path(), true);
  session.Type("\x03");
  session.Type("xyz\n");
  session.WaitUntilQueued(4);
  session.Start();
  TerminalRun run = session.Finish();
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.screen, "\r\n^C\r\n");
  EXPECT_EQ(run.queuedInput, 0) << "the keys typed ahead were left to be read";
  EXPECT_TRUE(ListDirectory(dir.path()).empty());
}

// ## Ctrl-C while the run waits for a conference that another run holds: "^C", 255, the keys
// ## typed with it gone, and nothing changed.
TEST(TerminalTest, CtrlCWhileWaitingForTheConferenceEndsWith255) {
  TempDir dir;
  Board board(dir.path());
  std::string records = MakeRecords({1, 2});
  WriteFile(board.mwork / "M0012.PTR", records);
  WriteFile(board.mwork / "M0012.BKT", "old");
  ConferenceHolder other(board.mwork / "M0012.PTR", host::LockMode::kExclusive);
  TerminalSession session(Switches("P", 1), dir.path(), false);
  session.Start();
  const std::string waiting = "Conference 12 is in use; waiting up to 30 seconds.\r\n";
  ASSERT_TRUE(session.ShowsWithin(waiting));
  session.Type("\x03xyz\n");
  TerminalRun run = session.Finish();
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.screen, kBanner + waiting + "^C\r\n");
  EXPECT_EQ(run.queuedInput, 0) << "the keys typed with the break were left to be read";
  EXPECT_EQ(ReadFile(board.mwork / "M0012.PTR"), records);
  EXPECT_EQ(ReadFile(board.mwork / "M0012.BKT"), "old");
  EXPECT_EQ(ListDirectory(board.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}));
}

}  // namespace
