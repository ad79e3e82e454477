#pragma once
// A clock that moves only when told to: timed waits and sleeps that use it end when
// advance() carries it to their deadline, however long that is in the test's terms.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/kernel/Clock.h"

namespace vesk::kernel {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t start = 0) : now_(start) {}

  std::uint64_t now() const override;
  void block(WakeSignal& wake, std::span<const int> descriptors, std::optional<std::uint64_t> deadline) override;

  // Moves the clock forward and wakes every thread whose deadline it reaches.
  void advance(std::uint64_t milliseconds);

  // Waits, in real time and at most `limit`, until at least `count` threads are
  // blocked on a deadline of this clock; false when the limit passed first.
  bool awaitTimedWaiters(std::size_t count, std::chrono::milliseconds limit) const;

  // Waits, in real time and at most `limit`, until a thread blocks on a deadline that
  // has not come yet, and moves the clock to the earliest such deadline; false when the
  // limit passed first. Threads woken before keep no hold on the clock, so a loop of
  // these follows a sleeping thread step by step.
  bool advanceToNextDeadline(std::chrono::milliseconds limit);

 private:
  struct Sleeper {
    WakeSignal* wake;
    std::uint64_t deadline;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable sleepersChanged_;
  std::uint64_t now_;
  std::vector<Sleeper> sleepers_;
};

}  // namespace vesk::kernel
