// Runs a built binary (zapmark, zapmark-list) as a child process and keeps everything it
// shows.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A system call of the run's that changes a name or flushes to stable storage, as the
// recorder saw it return (POSIX): renames, links, deletes and flushes, failed ones too.
struct RecordedCall {
  long call = -1;           // the system call's number
  unsigned long flags = 0;  // a rename's flags (RENAME_EXCHANGE, RENAME_NOREPLACE)
  long result = 0;          // what it returned: 0, or the negative errno
  std::string name;         // the name it acts on, as given; a flush's file, by its path
  std::string other;        // a link's or a rename's second name
};

struct BinaryRun {
  int status = -1;  // the exit status, or -1 when a signal ended the process
  std::string standardOutput;
  std::string console;                // standard error
  bool killed = false;                // the kill of BinaryRunOptions::killAt was placed (POSIX)
  std::vector<RecordedCall> calls{};  // with BinaryRunOptions::recordCalls, or a kill by one
};

// A process of the run killed with SIGKILL at one system call: the `occurrence`th call (from
// 1) of system call number `call` in any process of the run, as it enters the call (before it
// takes effect) or as it returns (after). The recorder follows the run's children (POSIX).
// Or, by `recorded` (from 1), the run killed at that one of the calls the recorder records
// (RecordedCall), as it enters or returns. `atRecorded`, where set, is called in the recorder
// as each recorded call returns, the process that made it stopped there until it is done: a
// test plays a board's move at a chosen step through it.
struct KillAt {
  using Call = std::function<void(int process, const RecordedCall& call, int index)>;
  long call = -1;  // -1: no kill
  int occurrence = 1;
  bool after = false;
  int recorded = 0;  // 0: no kill by a recorded call
  Call atRecorded{};
};

struct BinaryRunOptions {
  std::filesystem::path workingDirectory{};  // empty: the test's own
  bool breakPending = false;                 // start with SIGINT blocked and already pending
  long fileSizeLimit = -1;      // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored; -1: none
  bool fileSizeSignal = false;  // with fileSizeLimit: SIGXFSZ left as the test has it
  std::vector<std::pair<std::string, std::string>> environment{};  // set for the child (POSIX)
  unsigned timeLimitSeconds = 0;  // SIGALRM ends the child after this long (POSIX); 0: none
  KillAt killAt{};                // a kill placed at a system call of the run (POSIX)
  bool recordCalls = false;       // the run followed by the recorder, its calls kept (POSIX)
};

// A program's path and arguments as execv takes them; the strings live as long as this does.
class ExecArguments {
 public:
  ExecArguments(std::string path, const std::vector<std::string>& arguments) : words_(arguments) {
    words_.insert(words_.begin(), std::move(path));
    for (std::string& word : words_) {
      pointers_.push_back(word.data());
    }
    pointers_.push_back(nullptr);
  }
  const char* path() const { return words_.front().c_str(); }
  char* const* argv() const { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// Runs a program with the arguments, as its only argv after its path.
BinaryRun RunBinary(const std::string& path, const std::vector<std::string>& arguments,
                    const BinaryRunOptions& options = {});

BinaryRun RunZapmarkBinary(const std::vector<std::string>& arguments,
                           const BinaryRunOptions& options = {});

// The paths of the binaries under test.
std::string ZapmarkBinaryPath();
std::string ZapmarkListBinaryPath();

}  // namespace testing_support
