/*
 * Simulates time with a counter and a list of sleeping threads, both guarded by one mutex. A
 * thread that blocks with a deadline lists its wake signal, polls without a time limit and then
 * removes its own entry. Advancing the clock signals the sleepers whose deadline has come, and a
 * condition variable lets tests wait for threads to arrive.
 */
#include "platform/kernel/ManualClock.h"

#include <algorithm>
#include <cstdint>

namespace vesk::kernel {

std::uint64_t ManualClock::now() const {
  const std::lock_guard guard(mutex_);
  return now_;
}

void ManualClock::block(WakeSignal& wake, std::span<const int> descriptors, std::optional<std::uint64_t> deadline) {
  if (deadline) {
    const std::lock_guard guard(mutex_);
    // The check and the registration share one hold of the lock, so an advance is either seen here
    // or finds the sleeper in the list.
    if (now_ >= *deadline) return;
    sleepers_.push_back(Sleeper{&wake, *deadline});
    sleepersChanged_.notify_all();
  }
  // advance() wakes us through `wake`, also when it runs before we poll.
  pollReadable(wake, descriptors, -1);
  if (deadline) {
    const std::lock_guard guard(mutex_);
    const auto found =
        std::find_if(sleepers_.begin(), sleepers_.end(), [&wake](const Sleeper& s) { return s.wake == &wake; });
    if (found != sleepers_.end()) sleepers_.erase(found);
    sleepersChanged_.notify_all();
  }
}

void ManualClock::advance(std::uint64_t milliseconds) {
  const std::lock_guard guard(mutex_);
  now_ += milliseconds;
  for (const Sleeper& sleeper : sleepers_) {
    if (sleeper.deadline <= now_) sleeper.wake->wake();
  }
}

bool ManualClock::awaitTimedWaiters(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so threads already listed satisfy it at once.
  return sleepersChanged_.wait_for(lock, limit, [&] { return sleepers_.size() >= count; });
}

bool ManualClock::advanceToNextDeadline(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const auto pending = [this] {
    // A woken sleeper stays listed until its own thread removes it, so only deadlines still ahead
    // count.
    return std::any_of(sleepers_.begin(), sleepers_.end(), [this](const Sleeper& s) { return s.deadline > now_; });
  };
  if (!sleepersChanged_.wait_for(lock, limit, pending)) return false;
  std::uint64_t next = UINT64_MAX;
  for (const Sleeper& sleeper : sleepers_) {
    if (sleeper.deadline > now_) next = std::min(next, sleeper.deadline);
  }
  // From time 100 with deadlines 100, 150 and 400 the clock moves to 150 and wakes the first two;
  // the repeated wake-up of the first does no harm to a wait that allows early returns.
  now_ = next;
  for (const Sleeper& sleeper : sleepers_) {
    if (sleeper.deadline <= now_) sleeper.wake->wake();
  }
  return true;
}

}  // namespace vesk::kernel
