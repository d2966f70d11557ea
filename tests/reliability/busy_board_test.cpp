// ## A busy board at the moments that matter most: nodes that open the old file and the new one
// ## as the new records take the pointer name, an open held between finding the name and
// ## meeting the lease, a run stopped for longer than the kernel's lease-break time, and Ctrl-Z
// ## at each step of the rotation. No board write is lost, and no node waits on a stopped run.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/zapmark.h"
#include "reliability/conference_run_test.h"
#include "support/run_binary.h"
#include "support/screens.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a node writes, and where: each node its own stamp in a record of its own, clear of the
// flags the run changes.
struct Stamp {
  std::size_t record;
  std::string bytes;
};
const Stamp kFirst{17, "ONE!"};
const Stamp kSecond{23, "TWO!"};

std::string Stamped(std::string records, const Stamp& stamp) {
  records.replace(stamp.record * kRecord, stamp.bytes.size(), stamp.bytes);
  return records;
}

// A board's node, in a process of its own, that opens the pointer file by path for writing and
// writes its stamp into it. It tells the test when its open has returned and how long the open
// took; one that writes when told holds the file open until then. It shares no open file with
// the test: an inherited descriptor of a file that a run holds a lease through would keep the
// lease when the run lets it go.
class Node {
 public:
  enum class Writes { kAtOnce, kWhenTold };

  Node(const fs::path& pointer, const Stamp& stamp, Writes writes) : writes_(writes) {
    int report[2];
    int go[2];
    if (::pipe(report) != 0 || ::pipe(go) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != report[1] && fd != go[0]) {
          ::close(fd);
        }
      }
      auto start = Clock::now();
      int fd = ::open(pointer.c_str(), O_WRONLY | O_CLOEXEC);
      OpenReport opened{
          fd >= 0,
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()};
      char byte = 0;
      if (::write(report[1], &opened, sizeof opened) != sizeof opened || fd < 0 ||
          (writes == Writes::kWhenTold && ::read(go[0], &byte, 1) != 1)) {
        ::_exit(1);
      }
      bool written = ::pwrite(fd, stamp.bytes.data(), stamp.bytes.size(),
                              static_cast<off_t>(stamp.record * kRecord)) ==
                     static_cast<ssize_t>(stamp.bytes.size());
      ::_exit(::close(fd) == 0 && written ? 0 : 1);
    }
    ::close(report[1]);
    ::close(go[0]);
    report_ = report[0];
    go_ = go[1];
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() {
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(report_);
    ::close(go_);
  }

  // Waits, up to the limit, for the node's open to return; whether it opened the file.
  bool Opened(milliseconds limit = milliseconds(10'000)) {
    auto end = Clock::now() + limit;
    while (!reported_ && Clock::now() < end) {
      pollfd wanted{report_, POLLIN, 0};
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      // A lease's break signal cuts the wait short; it is taken up again.
      if (::poll(&wanted, 1, static_cast<int>(left) + 1) == 1) {
        reported_ = ::read(report_, &opened_, sizeof opened_) == sizeof opened_;
        break;
      }
    }
    return reported_ && opened_.done;
  }
  // How long the open took, as the node measured it.
  milliseconds openTook() const { return milliseconds(opened_.microseconds / 1000); }
  std::int64_t openMicroseconds() const { return opened_.microseconds; }
  // Tells a node that waits to write its stamp and close the file, and waits for its end;
  // whether it opened, wrote and closed.
  bool WriteAndClose() {
    if (writes_ == Writes::kWhenTold) {
      char byte = 'w';
      static_cast<void>(::write(go_, &byte, 1));
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
    ended_ = true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  struct OpenReport {
    bool done = false;
    std::int64_t microseconds = 0;
  };
  Writes writes_;
  pid_t pid_ = -1;
  int report_ = -1;
  int go_ = -1;
  bool reported_ = false;
  bool ended_ = false;
  OpenReport opened_;
};

// A run in a process the test forked: killed and reaped if the test leaves it behind.
class RunProcess {
 public:
  explicit RunProcess(pid_t pid) : pid_(pid) {}
  RunProcess(const RunProcess&) = delete;
  RunProcess& operator=(const RunProcess&) = delete;
  ~RunProcess() {
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until it stops (with WUNTRACED) or ends; its wait status.
  int Wait(int options) {
    int status = 0;
    while (::waitpid(pid_, &status, options) < 0 && errno == EINTR) {
    }
    ended_ = !WIFSTOPPED(status);
    return status;
  }
  void Signal(int signal) const { ::kill(pid_, signal); }

 private:
  pid_t pid_;
  bool ended_ = false;
};

class BusyBoardTest : public ConferenceRunTest {
 protected:
  BusyBoardTest() {
    std::vector<std::int32_t> numbers;
    for (std::int32_t n = 1; n <= 40; ++n) {
      numbers.push_back(n);
    }
    old_ = MakeRecords(numbers);
    Reset();
    // A wait on the test's clock lets real time pass too, so that a node the run waits for
    // finishes its write meanwhile.
    clock_.onSleep = [](std::int64_t) { std::this_thread::sleep_for(milliseconds(1)); };
  }
  void Reset() {
    std::error_code ignored;
    for (const std::string& name : ListDirectory(board_.mwork)) {
      fs::remove(File(name), ignored);
    }
    WriteFile(File("M0012.PTR"), old_);
    WriteFile(File("M0012.BKT"), previous_);
  }
  // Calls `before` just before the run's exchange of the work file and the pointer file (the
  // first rename after the link), and `after` before each of the run's calls that follow it.
  void AroundTheExchange(const std::function<void()>& before,
                         const std::function<void(FileOperation)>& after) {
    files_.onCall = [before, after, linked = false,
                     exchanged = false](FileOperation operation) mutable {
      if (exchanged) {
        after(operation);
      } else if (operation == FileOperation::kLink) {
        linked = true;
      } else if (linked && operation == FileOperation::kRename) {
        exchanged = true;
        before();
      }
    };
  }
  std::string ChangedDuringTheRun() const {
    return kBanner + kBell + "Error: Conference pointer file changed during the run - " +
           UpperCase(board_.directory.string()) + "\\MWORK\\M0012.PTR\r\n\r\n";
  }
};

// ## Nodes at the publish. One opens the pointer file by path just before the exchange and
// ## holds it open across it: alone, the old file takes the name back, and the pass again
// ## keeps the node's write with the run's change. With a second node, which opens the
// ## pointer file just after the exchange and so finds the new file, the run tells the second
// ## node's write from what it put in the new file itself and carries it into the pass again:
// ## both writes end in the pointer file, none in a work file.
TEST_F(BusyBoardTest, NodesThatFindTheOldFileAndTheNewOneAtThePublishLoseNoWrite) {
  const struct {
    const char* name;
    bool second;  // a node opens the new file as well
  } cases[] = {{"a node at the old file", false}, {"nodes at the old file and the new one", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    std::unique_ptr<Node> first;
    bool done = false;
    AroundTheExchange(
        [&] {
          first = std::make_unique<Node>(File("M0012.PTR"), kFirst, Node::Writes::kWhenTold);
          EXPECT_TRUE(first->Opened());
        },
        [&](FileOperation) {
          if (done) {
            return;
          }
          done = true;
          if (c.second) {
            Node second(File("M0012.PTR"), kSecond, Node::Writes::kAtOnce);
            EXPECT_TRUE(second.WriteAndClose());
          }
          EXPECT_TRUE(first->WriteAndClose());
        });
    InProcessRun run = Zap();
    files_.onCall = nullptr;
    ASSERT_TRUE(done) << "the run made no exchange";
    std::string board = Stamped(old_, kFirst);
    if (!c.second) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.console, Completed(kSetSentence));
      EXPECT_TRUE(Read("M0012.PTR") == WithP(board)) << "the pass again lost the node's write";
      EXPECT_TRUE(Read("M0012.BKT") == board) << "the backup is not the records passed again";
      EXPECT_EQ(ListDirectory(board_.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}));
    } else {
      // The run knows what it put in the new file: the second node's write is carried into
      // the pass again over the old file, and both end in the pointer file.
      std::string both = Stamped(board, kSecond);
      if (run.status == 0) {
        EXPECT_EQ(run.console, Completed(kSetSentence));
        EXPECT_TRUE(Read("M0012.PTR") == WithP(both)) << "success without both nodes' writes";
        EXPECT_TRUE(Read("M0012.BKT") == board) << "the backup is not the records passed again";
      } else {
        EXPECT_EQ(run.status, 9);
        EXPECT_EQ(run.console, ChangedDuringTheRun());
        EXPECT_TRUE(Read("M0012.PTR") == both) << "9, but not both writes in the pointer file";
        EXPECT_TRUE(Read("M0012.BKT") == previous_) << "the previous backup is not back";
      }
      EXPECT_EQ(ListDirectory(board_.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}))
          << "a write left in a work file";
    }
  }
}

// ## A node at the old file during the directory's flush, when no lease is held: its open,
// ## by a name that led to the old file just as the pointer name left it (here the backup
// ## name the old file bears by then), returns and holds the file open, not yet written.
// ## Only the run's look for a writer that has the file open now can see it: the old file
// ## takes the name back, the node writes once the run watches for writers again, and the
// ## pass again keeps its write with the run's change.
TEST_F(BusyBoardTest, ANodeThatOpensTheOldFileDuringTheDirectoryFlushLosesNoWrite) {
  std::unique_ptr<Node> node;
  bool written = false;
  AroundTheExchange([] {},
                    [&](FileOperation operation) {
                      if (!node && operation == FileOperation::kSyncDirectory) {
                        node = std::make_unique<Node>(File("M0012.BKT"), kFirst,
                                                      Node::Writes::kWhenTold);
                        EXPECT_TRUE(node->Opened());
                        EXPECT_LT(node->openTook(), milliseconds(500))
                            << "the node's open waited on a lease across the flush";
                      } else if (node && !written && operation == FileOperation::kWatchWriters) {
                        written = true;
                        EXPECT_TRUE(node->WriteAndClose());
                      }
                    });
  InProcessRun run = Zap();
  files_.onCall = nullptr;
  ASSERT_TRUE(node) << "the run flushed no directory after the exchange";
  if (!written) {
    EXPECT_TRUE(node->WriteAndClose());
  }
  EXPECT_TRUE(written) << "the run went on without asking after the node";
  std::string board = Stamped(old_, kFirst);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, Completed(kSetSentence));
  EXPECT_TRUE(Read("M0012.PTR") == WithP(board)) << "the pass again lost the node's write";
  EXPECT_TRUE(Read("M0012.BKT") == board) << "the backup is not the records passed again";
  EXPECT_EQ(ListDirectory(board_.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}));
}

// Holds each open of a file in the directory by another process until told, and lets each open
// of the test's own process go at once (the in-process run's among them): an fanotify
// permission listener, on a thread of its own that blocks every signal, so that the run's
// lease signals are handled on the test's main thread.
class OpenHolder {
 public:
  explicit OpenHolder(const fs::path& directory) {
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fan_ < 0 || ::pipe(wake_) != 0 ||
        ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                        directory.c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    listener_ = std::thread([this] { Listen(); });
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  OpenHolder(const OpenHolder&) = delete;
  OpenHolder& operator=(const OpenHolder&) = delete;
  ~OpenHolder() {
    Allow();
    if (listener_.joinable()) {
      char byte = 's';
      static_cast<void>(::write(wake_[1], &byte, 1));
      listener_.join();
    }
    for (int fd : {fan_, wake_[0], wake_[1]}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  // Empty, or why the listener could not be had.
  const std::string& error() const { return error_; }
  // Waits, up to the limit, until an open by another process is held.
  bool HoldsAnOpen(milliseconds limit = milliseconds(10'000)) {
    std::unique_lock lock(mutex_);
    return held_changed_.wait_for(lock, limit, [this] { return !held_.empty(); });
  }
  // Lets the opens held go, and every open from now on.
  void Allow() {
    std::lock_guard lock(mutex_);
    allowed_ = true;
    for (int fd : held_) {
      Respond(fd);
    }
    held_.clear();
  }

 private:
  void Listen() {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
      pollfd wanted[2] = {{fan_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(wanted, 2, -1) < 0 || (wanted[1].revents & POLLIN) != 0) {
        return;
      }
      ssize_t got = ::read(fan_, buffer, sizeof buffer);
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (; got > 0 && FAN_EVENT_OK(event, got); event = FAN_EVENT_NEXT(event, got)) {
        std::lock_guard lock(mutex_);
        if (event->pid == ::getpid() || allowed_) {
          Respond(event->fd);
        } else {
          held_.push_back(event->fd);
          held_changed_.notify_all();
        }
      }
    }
  }
  void Respond(int fd) const {
    fanotify_response response{.fd = fd, .response = FAN_ALLOW};
    static_cast<void>(::write(fan_, &response, sizeof response));
    ::close(fd);
  }

  int fan_ = -1;
  int wake_[2] = {-1, -1};
  std::string error_;
  std::thread listener_;
  std::mutex mutex_;
  std::condition_variable held_changed_;
  std::vector<int> held_;
  bool allowed_ = false;
};

// ## An open held between finding the name and meeting the lease: a node's open of the pointer
// ## file by path, begun just before the exchange, has found the old file and taken its write
// ## access, and an fanotify permission listener holds it there, short of the lease. It is let
// ## go just after the exchange, or only once the run has asked after writers twice and gone
// ## on (then only the run's probe for an open under way can have seen it, not the lease's
// ## break); the node writes. The run ends 0 only with the node's write in the new pointer
// ## file, or 9 with it in the unchanged one.
TEST_F(BusyBoardTest, AnOpenHeldBeforeItMeetsTheLeaseIsSeen) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: an fanotify permission listener holds the node's open";
  }
  const struct {
    const char* name;
    bool onceAsked;  // let go at the run's first delete after the exchange, not at once
  } cases[] = {{"let go just after the exchange", false},
               {"let go once the run has asked and gone on", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    OpenHolder holder(board_.mwork);
    ASSERT_EQ(holder.error(), "");
    std::unique_ptr<Node> node;
    bool allowed = false;
    AroundTheExchange(
        [&] {
          node = std::make_unique<Node>(File("M0012.PTR"), kFirst, Node::Writes::kAtOnce);
          EXPECT_TRUE(holder.HoldsAnOpen()) << "the node's open was not held";
        },
        [&](FileOperation operation) {
          if (!allowed && (!c.onceAsked || operation == FileOperation::kDelete)) {
            allowed = true;
            holder.Allow();
          }
        });
    InProcessRun run = Zap();
    files_.onCall = nullptr;
    holder.Allow();
    ASSERT_TRUE(node) << "the run made no exchange";
    EXPECT_TRUE(node->WriteAndClose());
    std::string board = Stamped(old_, kFirst);
    if (run.status == 0) {
      EXPECT_TRUE(Read("M0012.PTR") == WithP(board)) << "success without the node's write";
      EXPECT_TRUE(Read("M0012.BKT") == board) << "the backup is not the records passed again";
    } else {
      EXPECT_EQ(run.status, 9);
      EXPECT_TRUE(Read("M0012.PTR") == board) << "9, but the node's write is not in place";
      EXPECT_TRUE(Read("M0012.BKT") == previous_) << "the previous backup is not back";
    }
  }
}

// The kernel's lease-break time, set for a test and put back whatever happens.
class LeaseBreakTime {
 public:
  explicit LeaseBreakTime(int seconds) {
    std::ifstream(kPath) >> saved_;
    if (saved_ > 0) {
      std::ofstream(kPath) << seconds << "\n";
    }
  }
  LeaseBreakTime(const LeaseBreakTime&) = delete;
  LeaseBreakTime& operator=(const LeaseBreakTime&) = delete;
  ~LeaseBreakTime() {
    if (saved_ > 0) {
      std::ofstream(kPath) << saved_ << "\n";
    }
  }
  bool set() const { return saved_ > 0; }

 private:
  static constexpr const char* kPath = "/proc/sys/fs/lease-break-time";
  int saved_ = 0;
};

// ## A run stopped (SIGSTOP, which it cannot catch) for longer than the kernel's lease-break
// ## time, lowered to a second: a node's open for writing waits a second at most (the kernel
// ## breaks a lease the stopped run cannot let go; during the first pass it holds none), and
// ## writes. Continued after 2 s, the real binary learns that a
// ## writer came: 0 with the node's write in the new pointer file, or 9 with it in the
// ## unchanged one and the previous backup intact.
TEST_F(BusyBoardTest, ARunStoppedLongerThanTheLeaseBreakTimeKeepsTheWrite) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the kernel's lease-break time is lowered for the test";
  }
  std::vector<std::int32_t> numbers;
  for (std::int32_t n = 1; n <= 400'000; ++n) {  // about 63 MB: a pass long enough to stop
    numbers.push_back(n);
  }
  std::string old = MakeRecords(numbers);
  WriteFile(File("M0012.PTR"), old);
  LeaseBreakTime breakTime(1);
  ASSERT_TRUE(breakTime.set());
  fs::path console = dir_.path() / "console";
  ExecArguments exec(ZapmarkBinaryPath(),
                     {"/D:" + board_.directory.string(), "/C:12", "/M:0", "/F:P", "/S:1"});
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(out, STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    ::execv(exec.path(), exec.argv());
    ::_exit(127);
  }
  RunProcess zapmark(pid);
  // Once the pass is under way: the work file has grown.
  fs::path work = File("M0012.TGL");
  auto workSize = [&] {
    std::error_code missing;
    std::uintmax_t size = fs::file_size(work, missing);
    return missing ? 0 : size;
  };
  auto giveUp = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < giveUp && workSize() == 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  zapmark.Signal(SIGSTOP);
  auto stopped = Clock::now();
  int status = zapmark.Wait(WUNTRACED);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the run ended before it could be stopped";
  std::uintmax_t workAtStop = workSize();

  Node node(File("M0012.PTR"), {1000, "BRD!"}, Node::Writes::kAtOnce);
  EXPECT_TRUE(node.Opened());
  EXPECT_LT(node.openTook(), milliseconds(3000)) << "the node's open outwaited the break time";
  EXPECT_TRUE(node.WriteAndClose());

  std::this_thread::sleep_until(stopped + std::chrono::seconds(2));
  zapmark.Signal(SIGCONT);
  status = zapmark.Wait(0);
  ASSERT_TRUE(WIFEXITED(status));
  std::string board = Stamped(old, {1000, "BRD!"});
  if (WEXITSTATUS(status) == 0) {
    EXPECT_EQ(ReadFile(console), Completed(kSetSentence));
    EXPECT_TRUE(Read("M0012.PTR") == WithP(board)) << "success without the node's write";
    EXPECT_TRUE(Read("M0012.BKT") == board) << "the backup is not the records passed again";
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 9);
    EXPECT_TRUE(Read("M0012.PTR") == board);
    EXPECT_TRUE(Read("M0012.BKT") == previous_) << "the previous backup is not back";
  }
  EXPECT_EQ(ListDirectory(board_.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}));
  std::cout << "SIGSTOP with the work file at " << workAtStop << " of " << old.size()
            << " bytes: the node's open took " << node.openTook().count()
            << " ms; continued, the run ended " << WEXITSTATUS(status) << "\n";
}

// A run's console in a process that the test forked: each write goes down a pipe at once, so
// that the test sees how far the run got when it stopped.
class PipeTerminal final : public host::Terminal {
 public:
  explicit PipeTerminal(int fd) : fd_(fd) {}
  void WriteConsole(std::string_view bytes) override {
    static_cast<void>(::write(fd_, bytes.data(), bytes.size()));
  }
  void WriteStandardOutput(std::string_view bytes) override { WriteConsole(bytes); }
  void TakeOverBreak() override {}
  void GiveBackBreak() override {}
  bool TakePendingBreak() override { return false; }
  void DiscardPendingInput() override {}

 private:
  int fd_;
};

std::string ReadWhatIsThere(int fd) {
  std::string bytes;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// ## Ctrl-Z at each step of the rotation, from its first close to its last delete. Each case
// ## forks a process that runs ZAPMARK in-process and raises SIGTSTP just before that call of
// ## the file seam, as the terminal would deliver it: the seam hits each moment exactly, where
// ## the real binary could only be caught at moments found by polling its directory. The
// ## process leads a group of its own, whose parent (the test) is in another group of the
// ## session, since the system throws a stop away in an orphaned group; it starts with no
// ## lease, the clean run before it having let every lease go. While it is stopped a node
// ## opens the pointer file for writing, which must take under 50 ms, and writes; then the run
// ## is continued. It ends 0 or 9 with the node's write in the pointer file. A stop that comes
// ## while the run holds both leases (after the work file's watch) waits until the publish is
// ## over (both leases go before the directory's flush), and comes before the completion
// ## report.
TEST_F(BusyBoardTest, CtrlZAtEachStepOfTheRotationLetsTheBoardWrite) {
  InProcessRun clean = Zap();
  ASSERT_EQ(clean.status, 0);
  const std::vector<FileOperation> calls = files_.calls();
  auto firstClose = std::find(calls.begin(), calls.end(), FileOperation::kClose);
  auto workWatch = std::find(firstClose, calls.end(), FileOperation::kWatchWriters);
  ASSERT_NE(workWatch, calls.end());
  const int from = static_cast<int>(firstClose - calls.begin()) + 1;
  const int bothLeasesFrom = static_cast<int>(workWatch - calls.begin()) + 2;
  std::int64_t slowest = 0;
  for (int step = from; step <= static_cast<int>(calls.size()); ++step) {
    SCOPED_TRACE("Ctrl-Z before call " + std::to_string(step) + " (" +
                 NameOf(calls[static_cast<std::size_t>(step) - 1]) + ")");
    Reset();
    int console[2];
    ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setpgid(0, 0);
      host::NativeFileSystem real;
      FaultyFiles files(real);
      int call = 0;
      files.onCall = [&](FileOperation) {
        if (++call == step) {
          static_cast<void>(::raise(SIGTSTP));
        }
      };
      PipeTerminal terminal(console[1]);
      ManualClock clock;
      std::vector<std::string> arguments = {"/D:" + board_.directory.string(), "/C:12", "/M:0",
                                            "/F:P", "/S:1"};
      ::_exit(app::RunZapmark(arguments, terminal, files, clock));
    }
    RunProcess zapmark(pid);
    ::close(console[1]);
    ::fcntl(console[0], F_SETFL, O_NONBLOCK);
    int status = zapmark.Wait(WUNTRACED);
    std::string screen = ReadWhatIsThere(console[0]);
    EXPECT_TRUE(WIFSTOPPED(status)) << "the run did not stop";
    if (WIFSTOPPED(status) && step >= bothLeasesFrom) {
      EXPECT_EQ(screen.find("ZAPMARK operations done."), std::string::npos)
          << "the stop came after the report";
      EXPECT_TRUE(Read("M0012.BKT") == old_) << "the stop cut the publish in two";
      EXPECT_TRUE(Read("M0012.PTR") == WithP(old_)) << "the stop cut the publish in two";
    }
    if (WIFSTOPPED(status)) {
      Node node(File("M0012.PTR"), kFirst, Node::Writes::kAtOnce);
      // Bounded, so that a run that kept its lease is continued and lets it go.
      EXPECT_TRUE(node.Opened(milliseconds(2000))) << "the node's open waits on a stopped run";
      EXPECT_LT(node.openTook(), milliseconds(50));
      slowest = std::max(slowest, node.openMicroseconds());
      zapmark.Signal(SIGCONT);
      EXPECT_TRUE(node.WriteAndClose());
      status = zapmark.Wait(0);
    }
    screen += ReadWhatIsThere(console[0]);
    ::close(console[0]);
    ASSERT_TRUE(WIFEXITED(status));
    std::string board = Stamped(old_, kFirst);
    if (WEXITSTATUS(status) == 0) {
      EXPECT_EQ(screen, Completed(kSetSentence));
      EXPECT_TRUE(Read("M0012.PTR") == WithP(board)) << "success without the node's write";
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 9);
      EXPECT_TRUE(Read("M0012.PTR") == board) << "9, but the node's write is not in place";
      EXPECT_TRUE(Read("M0012.BKT") == previous_) << "the previous backup is not back";
    }
  }
  std::cout << "Ctrl-Z at " << calls.size() - static_cast<std::size_t>(from) + 1
            << " steps of the rotation: the slowest open during a stop took " << slowest << " us\n";
}

// ## Ctrl-Z in each span of the publish where the run holds both leases, and so holds the stop
// ## back: a node's open for writing meanwhile goes on at once, and the run stops right then,
// ## before its next step, not only once the publish is over and never taken. As above, a
// ## forked process runs ZAPMARK in-process and raises SIGTSTP just before the call; it then
// ## tells the test and waits (five seconds at most) at that moment, where the node opens.
TEST_F(BusyBoardTest, CtrlZHeldBackDuringThePublishIsTakenWhenANodeOpens) {
  InProcessRun clean = Zap();
  ASSERT_EQ(clean.status, 0);
  const std::vector<FileOperation> calls = files_.calls();
  auto firstClose = std::find(calls.begin(), calls.end(), FileOperation::kClose);
  auto workWatch = std::find(firstClose, calls.end(), FileOperation::kWatchWriters);
  ASSERT_NE(workWatch, calls.end());
  const int from = static_cast<int>(workWatch - calls.begin()) + 2;
  int heldSteps = 0;
  for (int step = from; step <= static_cast<int>(calls.size()); ++step) {
    SCOPED_TRACE("Ctrl-Z before call " + std::to_string(step) + " (" +
                 NameOf(calls[static_cast<std::size_t>(step) - 1]) + ")");
    Reset();
    int console[2];
    int ready[2];
    ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setpgid(0, 0);
      host::NativeFileSystem real;
      FaultyFiles files(real);
      int call = 0;
      files.onCall = [&](FileOperation) {
        if (++call == step) {
          static_cast<void>(::raise(SIGTSTP));
          // Held back: the test opens the file now, and the run waits here until it has
          // stopped and been continued, or until five seconds have gone by.
          char byte = 'r';
          static_cast<void>(::write(ready[1], &byte, 1));
          auto giveUp = Clock::now() + std::chrono::seconds(5);
          while (Clock::now() < giveUp && !fs::exists(File("continued"))) {
            std::this_thread::sleep_for(milliseconds(1));
          }
        }
      };
      PipeTerminal terminal(console[1]);
      ManualClock clock;
      std::vector<std::string> arguments = {"/D:" + board_.directory.string(), "/C:12", "/M:0",
                                            "/F:P", "/S:1"};
      ::_exit(app::RunZapmark(arguments, terminal, files, clock));
    }
    RunProcess zapmark(pid);
    ::close(console[1]);
    ::close(ready[1]);
    ::fcntl(console[0], F_SETFL, O_NONBLOCK);
    // Stopped at once (the stop was not held back), or ready with the stop held back.
    int status = 0;
    bool held = false;
    bool stoppedAtOnce = false;
    while (!held && !stoppedAtOnce) {
      pollfd wanted{ready[0], POLLIN, 0};
      held = ::poll(&wanted, 1, 1) == 1 && (wanted.revents & POLLIN) != 0;
      stoppedAtOnce = !held && ::waitpid(pid, &status, WUNTRACED | WNOHANG) == pid;
    }
    ::close(ready[0]);
    if (held) {
      ++heldSteps;
      Node node(File("M0012.PTR"), kFirst, Node::Writes::kWhenTold);
      EXPECT_TRUE(node.Opened(milliseconds(2000))) << "the node's open waits on the run";
      EXPECT_LT(node.openTook(), milliseconds(50));
      // The run stops right after the node's open, while it still waits at the step.
      auto giveUp = Clock::now() + std::chrono::seconds(2);
      pid_t stopped = 0;
      while (Clock::now() < giveUp &&
             (stopped = ::waitpid(pid, &status, WUNTRACED | WNOHANG)) == 0) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      EXPECT_TRUE(stopped == pid && WIFSTOPPED(status))
          << "the stop held back was not taken when the node opened";
      EXPECT_TRUE(node.WriteAndClose());
      WriteFile(File("continued"), "");
      if (stopped == pid && WIFSTOPPED(status)) {
        zapmark.Signal(SIGCONT);
      }
      // A stop taken later, once the publish is over, is continued too.
      for (status = zapmark.Wait(WUNTRACED); WIFSTOPPED(status); status = zapmark.Wait(WUNTRACED)) {
        zapmark.Signal(SIGCONT);
      }
      fs::remove(File("continued"));
    } else {
      EXPECT_TRUE(WIFSTOPPED(status)) << "the run did not stop";
      WriteFile(File("continued"), "");  // nothing to wait for at the step
      zapmark.Signal(SIGCONT);
      status = zapmark.Wait(0);
      fs::remove(File("continued"));
    }
    ::close(console[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 9) << WEXITSTATUS(status);
  }
  EXPECT_GT(heldSteps, 0) << "no Ctrl-Z was held back: the publish was not met";
  std::cout << "Ctrl-Z held back at " << heldSteps << " steps of the publish\n";
}

}  // namespace
