// ## A board's node writes into the conference at every moment of a run, in every way a board
// ## writes: by path, through a writable mapping, by renaming a new file over the pointer file,
// ## by truncating and rewriting it, and through a descriptor or mapping it opened before the
// ## run. Every board write ends in the pointer file; a run that cannot keep it ends 9 having
// ## changed nothing, and never reports success without it.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reliability/conference_run_test.h"
#include "support/board_process.h"
#include "support/run_binary.h"
#include "support/screens.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string kWaiting = "Conference 12 is in use; waiting up to 30 seconds.\r\n";
const std::string kStamp = "BRD!";
constexpr std::size_t kStamped = 17;  // the record the board writes into

std::string Stamped(std::string records) {
  records.replace(kStamped * kRecord, kStamp.size(), kStamp);
  return records;
}

bool WriteAll(int fd, const std::string& bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The ways a board's node writes, each in a process of its own, as the node would.
struct Way {
  const char* name;
  std::function<bool(const fs::path& pointer)> write;
};

const Way kWays[] = {
    {"by path",
     [](const fs::path& pointer) {
       int fd = ::open(pointer.c_str(), O_WRONLY | O_CLOEXEC);
       bool written = fd >= 0 && ::pwrite(fd, kStamp.data(), kStamp.size(),
                                          static_cast<off_t>(kStamped * kRecord)) == 4;
       return ::close(fd) == 0 && written;
     }},
    {"through a shared writable mapping",
     [](const fs::path& pointer) {
       int fd = ::open(pointer.c_str(), O_RDWR | O_CLOEXEC);
       struct stat status {};
       if (fd < 0 || ::fstat(fd, &status) != 0) {
         return false;
       }
       auto size = static_cast<std::size_t>(status.st_size);
       void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
       if (map == MAP_FAILED) {
         return false;
       }
       std::copy(kStamp.begin(), kStamp.end(), static_cast<char*>(map) + kStamped * kRecord);
       return ::munmap(map, size) == 0 && ::close(fd) == 0;
     }},
    {"by renaming a new file over",
     [](const fs::path& pointer) {
       fs::path fresh = pointer.parent_path() / "M0012.NEW";
       int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
       return fd >= 0 && WriteAll(fd, Stamped(ReadFile(pointer))) && ::close(fd) == 0 &&
              ::rename(fresh.c_str(), pointer.c_str()) == 0;
     }},
    {"by truncating and rewriting",
     [](const fs::path& pointer) {
       std::string records = Stamped(ReadFile(pointer));
       int fd = ::open(pointer.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
       return fd >= 0 && WriteAll(fd, records) && ::close(fd) == 0;
     }},
};

class BoardWritesTest : public ConferenceRunTest {
 protected:
  BoardWritesTest() {
    std::vector<std::int32_t> numbers;
    for (std::int32_t n = 1; n <= 40; ++n) {
      numbers.push_back(n);
    }
    old_ = MakeRecords(numbers);
    Reset();
    // A wait on the test's clock lets real time pass too, so that a board's node let go by
    // the run finishes its write before the run tries again.
    clock_.onSleep = [](std::int64_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  }
  void Reset() {
    std::error_code ignored;
    for (const std::string& name : ListDirectory(board_.mwork)) {
      fs::remove(File(name), ignored);
    }
    WriteFile(File("M0012.PTR"), old_);
    WriteFile(File("M0012.BKT"), previous_);
  }
  // What must hold once the board has written: its write in the pointer file, with the
  // run's change when the run reported success, without it when the run ended 9. Returns
  // whether the board's write is there.
  bool ExpectBoardWriteKept(const InProcessRun& run) {
    std::string board = Stamped(old_);
    std::string pointer = Read("M0012.PTR");
    EXPECT_EQ(run.standardOutput, "");
    if (run.status == 0) {
      EXPECT_EQ(Read("M0012.PTR"), WithP(board)) << "success without the board's write";
      EXPECT_TRUE(run.console == Completed(kSetSentence) ||
                  run.console == kBanner + kWaiting + Report(kSetSentence) + kClosing)
          << run.console;
      std::string backup = Read("M0012.BKT");
      EXPECT_TRUE(backup == old_ || backup == board || backup == WithP(old_) || backup == previous_)
          << "the backup is neither the previous backup nor records a pass read";
    } else {
      EXPECT_EQ(run.status, 9);
      EXPECT_EQ(Read("M0012.PTR"), board) << "9, but the run changed the pointer file";
      EXPECT_TRUE(!fs::exists(File("M0012.BKT")) || Read("M0012.BKT") == previous_);
    }
    std::vector<std::string> names = ListDirectory(board_.mwork);
    for (const std::string& name : names) {
      EXPECT_TRUE(name == "M0012.PTR" || name == "M0012.BKT") << "left behind: " << name;
    }
    return pointer.compare(kStamped * kRecord, kStamp.size(), kStamp) == 0;
  }
};

// ## Before each file operation of a run in turn (and after its last), a board's node writes
// ## in each way; the node's open for writing may wait on the run's hold.
TEST_F(BoardWritesTest, AtEveryMomentOfARunInEveryWayABoardWritesNoWriteIsLost) {
  InProcessRun clean = Zap();
  ASSERT_EQ(clean.status, 0);
  const int steps = static_cast<int>(files_.calls().size()) + 1;
  std::map<std::string, int> statuses;
  int cases = 0;
  int waited = 0;
  int lost = 0;
  for (const Way& way : kWays) {
    for (int step = 1; step <= steps; ++step) {
      SCOPED_TRACE(std::string(way.name) + ", before call " + std::to_string(step));
      Reset();
      std::unique_ptr<BoardProcess> node;
      int call = 0;
      files_.onCall = [&](FileOperation) {
        if (++call == step) {
          node = std::make_unique<BoardProcess>([&] { return way.write(File("M0012.PTR")); });
        }
      };
      InProcessRun run = Zap();
      files_.onCall = nullptr;
      if (!node) {  // after the run's last operation
        node = std::make_unique<BoardProcess>([&] { return way.write(File("M0012.PTR")); });
      }
      waited += node->waited() ? 1 : 0;
      ASSERT_TRUE(node->Finish()) << "the board's node could not write";
      lost += ExpectBoardWriteKept(run) ? 0 : 1;
      ++statuses[std::to_string(run.status)];
      ++cases;
    }
  }
  std::cout << "board writes: " << cases << " runs (" << std::size(kWays) << " ways of writing, "
            << steps << " moments each), the board's open waited on the run's hold in " << waited
            << ", " << lost << " writes lost; statuses";
  for (const auto& [status, count] : statuses) {
    std::cout << " " << status << ":" << count;
  }
  std::cout << "\n";
}

// ## A node that keeps the pointer file open for writing, or mapped writable, from before the
// ## run: the run waits for it, then ends 9 with nothing changed, and what the node writes
// ## through it during and after the run is in the pointer file.
TEST_F(BoardWritesTest, AWriterOpenBeforeTheRunHoldsItOff) {
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "a shared writable mapping" : "a descriptor open for writing");
    Reset();
    int fd = ::open(File("M0012.PTR").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char* map = nullptr;
    if (mapped) {
      void* at = ::mmap(nullptr, old_.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ASSERT_NE(at, MAP_FAILED);
      map = static_cast<char*>(at);
      ::close(fd);  // the mapping alone keeps the file open for writing
    }
    auto write = [&](std::size_t offset, const std::string& bytes) {
      if (mapped) {
        std::copy(bytes.begin(), bytes.end(), map + offset);
      } else {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
      }
    };
    files_.onCall = [&](FileOperation operation) {
      if (operation == FileOperation::kTryLock) {
        write(kStamped * kRecord, kStamp.substr(0, 2));
      }
    };
    InProcessRun run = Zap();
    files_.onCall = nullptr;
    write(kStamped * kRecord + 2, kStamp.substr(2));  // after the run
    if (mapped) {
      ASSERT_EQ(::munmap(map, old_.size()), 0);
    } else {
      ::close(fd);
    }
    EXPECT_EQ(run.status, 9);
    EXPECT_EQ(run.console, kBanner + kWaiting + kBell + "Error: Conference in use - 12\r\n\r\n");
    EXPECT_TRUE(ExpectBoardWriteKept(run));
    EXPECT_EQ(Read("M0012.BKT"), previous_);
  }
}

// ## A node halfway through rewriting the file the DOS way (cut, then written anew) when the
// ## run starts: the run waits until the node has closed it, then works on the whole file.
TEST_F(BoardWritesTest, ARunStartedDuringARewriteWaitsForTheWholeFile) {
  std::string board = Stamped(old_);
  int fd = ::open(File("M0012.PTR").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, board.substr(0, board.size() / 2)));
  clock_.onSleep = [&](std::int64_t now) {
    if (now >= 1'001'000 && fd >= 0) {
      ASSERT_TRUE(WriteAll(fd, board.substr(board.size() / 2)));
      ::close(fd);
      fd = -1;
    }
  };
  InProcessRun run = Zap();
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.console, kBanner + kWaiting + Report(kSetSentence) + kClosing);
  EXPECT_EQ(Read("M0012.PTR"), WithP(board));
  EXPECT_EQ(Read("M0012.BKT"), board);
}

// ## zapmark-list writing into a pipe that nobody reads: it let go of the conference once its
// ## files were open, so a run completes at once.
TEST(ListingTest, AListingThatNobodyReadsHoldsNoRunOff) {
  TempDir dir;
  Board board(dir.path());
  std::vector<std::int32_t> numbers;
  for (std::int32_t n = 1; n <= 20000; ++n) {  // far more lines than a pipe holds
    numbers.push_back(n);
  }
  WriteFile(board.mwork / "M0012.PTR", MakeRecords(numbers));
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  ExecArguments exec(ZapmarkListBinaryPath(), {board.directory.string(), "12"});
  pid_t listing = ::fork();
  if (listing == 0) {
    ::dup2(pipe[1], STDOUT_FILENO);
    ::close(pipe[0]);
    ::execv(exec.path(), exec.argv());
    ::_exit(127);
  }
  ::close(pipe[1]);
  // It prints only once its files are open and the conference let go; then it fills the pipe.
  pollfd printed{pipe[0], POLLIN, 0};
  ASSERT_EQ(::poll(&printed, 1, 10'000), 1) << "the listing printed nothing";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  ASSERT_EQ(::waitpid(listing, &status, WNOHANG), 0) << "the listing did not wait on its reader";
  auto start = std::chrono::steady_clock::now();
  BinaryRun run =
      RunZapmarkBinary({"/D:" + board.directory.string(), "/C:12", "/M:0", "/F:P", "/S:1"});
  auto took = std::chrono::steady_clock::now() - start;
  ::kill(listing, SIGKILL);
  ::waitpid(listing, &status, 0);
  ::close(pipe[0]);
  EXPECT_EQ(run.status, 6);
  EXPECT_EQ(run.console.find("waiting"), std::string::npos) << run.console;
  std::cout << "a run beside a listing nobody reads took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

}  // namespace
