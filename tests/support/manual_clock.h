// A clock of the test's own: time passes only when the program sleeps, so a wait of 30
// seconds runs its whole course at once, and the test may act at a moment of its choosing.
#pragma once

#include <cstdint>
#include <functional>

#include "host/clock.h"

namespace testing_support {

class ManualClock final : public host::Clock {
 public:
  std::int64_t Milliseconds() override { return now; }
  void Sleep(std::int64_t milliseconds) override {
    now += milliseconds;
    ++sleeps;
    if (onSleep) {
      onSleep(now);
    }
  }
  std::int64_t now = 1'000'000;
  int sleeps = 0;
  std::function<void(std::int64_t)> onSleep;
};

}  // namespace testing_support
