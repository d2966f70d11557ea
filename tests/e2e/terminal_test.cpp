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
#include <iostream>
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
  ConferenceHolder other(board.mwork / "M0012.PTR");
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

// A job-control shell in a new pseudo-terminal: it runs ZAPMARK as a job of its own in the
// terminal's foreground, tells when it stops, continues it when told, and tells its status.
class JobSession {
 public:
  JobSession(const std::vector<std::string>& arguments, const fs::path& directory) {
    int control[2];
    int report[2];
    if (::pipe(control) != 0 || ::pipe(report) != 0) {
      throw std::runtime_error("pipe failed");
    }
    termios settings = TerminalSettings();
    settings.c_cc[VSUSP] = 0x1A;  // Ctrl-Z
    shell_ = ::forkpty(&master_, nullptr, &settings, nullptr);
    if (shell_ < 0) {
      throw std::runtime_error("forkpty failed");
    }
    if (shell_ == 0) {
      ::close(control[1]);
      ::close(report[0]);
      RunShell(arguments, directory, control[0], report[1]);
    }
    ::close(control[0]);
    ::close(report[1]);
    control_ = control[1];
    report_ = report[0];
    if (::read(report_, &zapmark_, sizeof zapmark_) != sizeof zapmark_) {
      throw std::runtime_error("the job did not start");
    }
  }
  JobSession(const JobSession&) = delete;
  JobSession& operator=(const JobSession&) = delete;
  ~JobSession() {
    ::kill(-zapmark_, SIGKILL);
    ::kill(shell_, SIGKILL);
    ::waitpid(shell_, nullptr, 0);
    for (int fd : {master_, control_, report_}) {
      ::close(fd);
    }
  }
  void Type(const std::string& keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Waits for the shell's word that the job stopped ('S') or ended ('E').
  char NextEvent() const {
    char event = 0;
    return ::read(report_, &event, 1) == 1 ? event : '?';
  }
  void Continue() const {
    char byte = 'c';
    ASSERT_EQ(::write(control_, &byte, 1), 1);
  }
  int Status() const {
    int status = -1;
    return ::read(report_, &status, sizeof status) == sizeof status ? status : -1;
  }

 private:
  [[noreturn]] static void RunShell(const std::vector<std::string>& arguments,
                                    const fs::path& directory, int control, int report) {
    static_cast<void>(::signal(SIGTTOU, SIG_IGN));
    static_cast<void>(::signal(SIGTSTP, SIG_IGN));
    pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);
      static_cast<void>(::signal(SIGTTOU, SIG_DFL));
      static_cast<void>(::signal(SIGTSTP, SIG_DFL));
      if (::chdir(directory.c_str()) != 0) {
        ::_exit(126);
      }
      ExecArguments exec(ZapmarkBinaryPath(), arguments);
      ::execv(exec.path(), exec.argv());
      ::_exit(127);
    }
    ::setpgid(job, job);
    ::tcsetpgrp(STDIN_FILENO, job);
    static_cast<void>(::write(report, &job, sizeof job));
    for (;;) {
      int status = 0;
      if (::waitpid(job, &status, WUNTRACED) != job) {
        ::_exit(1);
      }
      if (WIFSTOPPED(status)) {
        static_cast<void>(::write(report, "S", 1));
        char byte = 0;
        static_cast<void>(::read(control, &byte, 1));
        ::tcsetpgrp(STDIN_FILENO, job);
        ::kill(-job, SIGCONT);
        continue;
      }
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      static_cast<void>(::write(report, "E", 1));
      static_cast<void>(::write(report, &code, sizeof code));
      ::_exit(0);
    }
  }

  pid_t shell_ = -1;
  pid_t zapmark_ = -1;
  int master_ = -1;
  int control_ = -1;
  int report_ = -1;
};

// ## Ctrl-Z during the pass: the run lets go of its hold on the pointer file before it stops,
// ## so a board's open for writing goes on at once instead of hanging; continued, the run
// ## passes again and keeps the board's write, or ends 9.
TEST(TerminalTest, CtrlZDuringThePassLetsTheBoardWrite) {
  TempDir dir;
  Board board(dir.path());
  std::vector<std::int32_t> numbers;
  for (std::int32_t n = 1; n <= 700'000; ++n) {  // about 110 MB: a pass long enough to stop
    numbers.push_back(n);
  }
  std::string records = MakeRecords(numbers);
  fs::path pointer = board.mwork / "M0012.PTR";
  WriteFile(pointer, records);
  JobSession session(Switches("P", 1), dir.path());
  // Once the pass is under way: the work file has grown.
  auto giveUp = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < giveUp && (!fs::exists(board.mwork / "M0012.TGL") ||
                                   fs::file_size(board.mwork / "M0012.TGL") == 0)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  session.Type("\x1a");
  ASSERT_EQ(session.NextEvent(), 'S') << "the run did not stop";

  // The board's node writes, by path, while the run is stopped.
  auto start = Clock::now();
  int fd = ::open(pointer.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "BRD!", 4, 1000 * static_cast<off_t>(kRecord)), 4);
  ::close(fd);
  auto opened = Clock::now() - start;
  EXPECT_LT(opened, std::chrono::seconds(2)) << "the board's open waited on a stopped run";

  session.Continue();
  ASSERT_EQ(session.NextEvent(), 'E');
  int status = session.Status();
  std::string now = ReadFile(pointer);
  EXPECT_EQ(now.compare(1000 * kRecord, 4, "BRD!"), 0) << "the board's write is lost";
  if (status == 0 || status == 6) {
    EXPECT_EQ(Field16(now, 1000, kPrivate), 1);
  } else {
    EXPECT_EQ(status, 9);
  }
  std::cout << "Ctrl-Z: the board's open took "
            << std::chrono::duration_cast<std::chrono::microseconds>(opened).count()
            << " us while the run was stopped; continued, the run ended " << status << "\n";
}

}  // namespace
