// A program of the board's, in a process of its own, that writes into a conference while a
// run goes on. Its open for writing may wait on the run's hold of the file (a lease): then it
// goes on only when the run lets it, as a board's node would.
#pragma once

#include <sys/types.h>

#include <functional>

namespace testing_support {

class BoardProcess {
 public:
  // Starts the action in a child process, and returns once the action has ended or waits in
  // an open on another program's hold of the file. The action returns whether it succeeded.
  explicit BoardProcess(const std::function<bool()>& action);
  BoardProcess(const BoardProcess&) = delete;
  BoardProcess& operator=(const BoardProcess&) = delete;
  ~BoardProcess();

  // Whether the action waited in an open when the constructor returned.
  bool waited() const { return waited_; }
  // Waits for the action's end; whether it succeeded.
  bool Finish();

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  bool finished_ = false;
  bool succeeded_ = false;
};

}  // namespace testing_support
