// The terminal a run talks to: the console, standard output and the break key. The program
// never reaches these any other way, so a test can stand in for them. A run never ends the
// process: its entry returns the run's exit status.
#pragma once

#include <string_view>

namespace host {

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Writes bytes to the console (the text screen) at once; never through standard output.
  virtual void WriteConsole(std::string_view bytes) = 0;
  // Writes bytes to standard output, which carries the stop report and nothing else.
  virtual void WriteStandardOutput(std::string_view bytes) = 0;

  // Takes over the break key for the run: a break then only sets the pending break.
  virtual void TakeOverBreak() = 0;
  // Puts the break handling back as it was before TakeOverBreak.
  virtual void GiveBackBreak() = 0;
  // Returns whether a break is pending, and clears it.
  virtual bool TakePendingBreak() = 0;
  // Throws away the keystrokes waiting to be read.
  virtual void DiscardPendingInput() = 0;
};

}  // namespace host
