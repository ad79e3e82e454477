/*
 * Holds the clock shared by the whole process and implements the one that runs in real time.
 * currentClock and installClock exchange shared pointers under a mutex, so a replaced clock lives
 * on until its last user lets go. SystemClock::block turns an absolute deadline into a relative
 * timeout and leaves the waiting to pollReadable.
 */
#include "platform/kernel/Clock.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>

namespace vesk::kernel {

namespace {

struct InstalledClock {
  std::mutex mutex;
  // The default means that currentClock has a clock to return before anything is installed.
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
};

// Never destroyed: threads may still wait while the process exits.
InstalledClock& installed() {
  static InstalledClock& record = *new InstalledClock;
  return record;
}

// The most descriptors one block watches: the wake signal and one per waited object.
constexpr std::size_t kMaxDescriptors = 65;

}  // namespace

Clock::~Clock() = default;

std::uint64_t SystemClock::now() const {
  const auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count());
}

void SystemClock::block(WakeSignal& wake, std::span<const int> descriptors, std::optional<std::uint64_t> deadline) {
  int timeout = -1;
  if (deadline) {
    const std::uint64_t current = now();
    if (current >= *deadline) return;
    // poll takes an int, so a wait of more than 0x7FFFFFFF ms, about 24.8 days, is cut short. That
    // counts as an early return, after which the caller checks the time again.
    timeout = static_cast<int>(std::min<std::uint64_t>(*deadline - current, 0x7FFFFFFF));
  }
  pollReadable(wake, descriptors, timeout);
}

std::shared_ptr<Clock> currentClock() {
  InstalledClock& record = installed();
  const std::lock_guard guard(record.mutex);
  return record.clock;
}

std::shared_ptr<Clock> installClock(std::shared_ptr<Clock> clock) {
  if (!clock) clock = std::make_shared<SystemClock>();
  InstalledClock& record = installed();
  const std::lock_guard guard(record.mutex);
  // The old clock leaves through the return value, so if the caller drops it, its destructor runs
  // outside the lock.
  std::swap(record.clock, clock);
  return clock;
}

void pollReadable(WakeSignal& wake, std::span<const int> descriptors, int timeoutMs) noexcept {
  std::array<pollfd, kMaxDescriptors> polled{};
  std::size_t count = 0;
  polled[count++] = pollfd{wake.descriptor(), POLLIN, 0};
  for (const int descriptor : descriptors) {
    // The wake signal takes the first slot, which leaves room for 64 descriptors; further ones are
    // not watched.
    if (count == polled.size()) break;
    polled[count++] = pollfd{descriptor, POLLIN, 0};
  }
  // An interrupted poll returns early, which callers allow for.
  ::poll(polled.data(), count, timeoutMs);
}

}  // namespace vesk::kernel
