/*
 * Checks that ProcessTerminal takes over SIGINT, notes a break, and later restores both the
 * signal's handler and the mask. The test first makes the signal ignored and blocked, so that a
 * reset to mere defaults would be noticed, and finally puts the process's own settings back.
 */
#include "host/posix/terminal.h"

#include <gtest/gtest.h>

#include <csignal>

namespace host {
namespace {

bool Blocked(int signal) {
  sigset_t mask;
  // With a null set the call only reads the mask.
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// The run takes the break key over (unblocking it) and gives back exactly what it found.
TEST(ProcessTerminalTest, GivesBackThePreviousBreakHandlingAndMask) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  sigaction(SIGINT, &ignore, &saved);
  sigset_t breakOnly;
  sigemptyset(&breakOnly);
  sigaddset(&breakOnly, SIGINT);
  sigset_t savedMask;
  sigprocmask(SIG_BLOCK, &breakOnly, &savedMask);

  ProcessTerminal terminal;
  terminal.TakeOverBreak();
  EXPECT_FALSE(Blocked(SIGINT));
  EXPECT_FALSE(terminal.TakePendingBreak());
  EXPECT_EQ(std::raise(SIGINT), 0);  // handled: only noted
  EXPECT_TRUE(terminal.TakePendingBreak());
  // Taking a break clears it.
  EXPECT_FALSE(terminal.TakePendingBreak());
  terminal.GiveBackBreak();

  EXPECT_TRUE(Blocked(SIGINT));
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);

  sigprocmask(SIG_SETMASK, &savedMask, nullptr);
  sigaction(SIGINT, &saved, nullptr);
}

}  // namespace
}  // namespace host
