#pragma once
// The clock behind every timed wait, Sleep and GetTickCount of the system. The system
// clock is installed by default; tests install a ManualClock so that long timers
// (minutes, hours) elapse at once when the test advances it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/kernel/WakeSignal.h"

namespace vesk::kernel {

class Clock {
 public:
  virtual ~Clock();

  // Milliseconds on a monotonic scale.
  virtual std::uint64_t now() const = 0;

  // Blocks the calling thread until `wake` or one of `descriptors` is readable, or
  // until now() has reached `deadline` (none: no time limit). `wake` is open. May
  // return early; callers check their condition and the time again.
  virtual void block(WakeSignal& wake, std::span<const int> descriptors, std::optional<std::uint64_t> deadline) = 0;
};

// Real time: CLOCK_MONOTONIC and poll(2).
class SystemClock final : public Clock {
 public:
  std::uint64_t now() const override;
  void block(WakeSignal& wake, std::span<const int> descriptors, std::optional<std::uint64_t> deadline) override;
};

// The clock in use; waits keep the clock they started with.
std::shared_ptr<Clock> currentClock();

// Installs `clock` (null: the system clock) and returns the one it replaces.
std::shared_ptr<Clock> installClock(std::shared_ptr<Clock> clock);

// Installs a clock for the length of a scope.
class ClockOverride {
 public:
  explicit ClockOverride(std::shared_ptr<Clock> clock) : previous_(installClock(std::move(clock))) {}
  ~ClockOverride() { installClock(std::move(previous_)); }
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

// Polls `wake` and `descriptors` for readability; timeoutMs as for poll(2) (-1: no limit).
void pollReadable(WakeSignal& wake, std::span<const int> descriptors, int timeoutMs) noexcept;

}  // namespace vesk::kernel
