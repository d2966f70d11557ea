// The time of the process: how long a run has waited, and a pause between two tries. A test
// stands in for it, so that a wait can run its whole course without taking that long.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace host {

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds from some fixed moment; never goes back.
  virtual std::int64_t Milliseconds() = 0;
  virtual void Sleep(std::int64_t milliseconds) = 0;
};

class SteadyClock final : public Clock {
 public:
  std::int64_t Milliseconds() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Sleep(std::int64_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};

}  // namespace host
