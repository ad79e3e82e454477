#include "platform/kernel/Time.h"

#include <sched.h>

#include <chrono>
#include <thread>

#include "platform/kernel/Clock.h"
#include "platform/kernel/Wait.h"
#include "platform/kernel/detail/KernelObject.h"

using namespace vesk::kernel;

DWORD GetTickCount() noexcept { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG GetTickCount64() noexcept { return currentClock()->now(); }

void Sleep(DWORD milliseconds) noexcept {
  if (milliseconds == 0) {
    ::sched_yield();
    return;
  }
  const std::shared_ptr<Clock> clock = currentClock();
  WakeSignal& wake = detail::currentThreadRecord().wake;
  if (!wake.open()) {
    // Without a wake signal only the real clock can be slept on.
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return;
  }
  std::optional<std::uint64_t> deadline;
  if (milliseconds != INFINITE) deadline = clock->now() + milliseconds;
  try {
    while (!deadline || clock->now() < *deadline) {
      clock->block(wake, {}, deadline);
      wake.clear();
    }
  } catch (const std::bad_alloc&) {
    // A clock that cannot record the sleeper: sleep in real time instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}
