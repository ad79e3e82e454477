/*
 * Checks waits, sleeps and tick counts against a clock moved by hand, and one short wait against
 * real time. The manual tests start the blocking call on another thread, wait until it is
 * registered with the clock, and only then advance. Without that step the clock could move before
 * the thread had worked out its deadline, which would then lie too far ahead.
 */
#include "platform/kernel/Clock.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/kernel/Event.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/ManualClock.h"
#include "platform/kernel/Time.h"
#include "platform/kernel/Wait.h"
#include "platform/testing/WaitBound.h"
#include "platform/testing/Watchdog.h"

namespace {

using vesk::kernel::ClockOverride;
using vesk::kernel::ManualClock;

constexpr auto kRealLimit = vesk::testing::kWaitBound;

// A result that is not ready costs the full 50 ms, and shows only that the call had not ended by
// then.
bool isReady(std::future<DWORD>& result) {
  return result.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
}

TEST(Clock, TimedWaitsEndWhenTheManualClockReachesTheirDeadline) {
  const vesk::testing::Watchdog watchdog("manual clock waits");
  const auto clock = std::make_shared<ManualClock>(1000);
  // Installed before the thread starts, so that its wait picks up this clock; the previous one
  // returns at the end of the scope.
  const ClockOverride installed(clock);
  const UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  const UniqueHandle other(CreateEventW(nullptr, FALSE, FALSE, nullptr));

  auto hourly = std::async(std::launch::async, [&] { return WaitForSingleObject(event.get(), 2 * 3600 * 1000); });
  ASSERT_TRUE(clock->awaitTimedWaiters(1, kRealLimit));
  // Two hours are 7,200,000 ms, so from 1000 the deadline is 7,201,000 and this step stops at
  // 7,200,999.
  clock->advance(2 * 3600 * 1000 - 1);
  EXPECT_FALSE(isReady(hourly)) << "ended before its deadline";
  clock->advance(1);
  EXPECT_EQ(hourly.get(), WAIT_TIMEOUT);

  // A signal still ends a timed wait before its deadline.
  const HANDLE both[] = {other.get(), event.get()};
  auto signalled = std::async(std::launch::async, [&] { return WaitForMultipleObjects(2, both, FALSE, 60000); });
  // The first wait has returned and removed its entry, so a count of one can only mean the new
  // wait.
  ASSERT_TRUE(clock->awaitTimedWaiters(1, kRealLimit));
  SetEvent(event.get());
  // The signalled event is second in the array, hence index 1.
  EXPECT_EQ(signalled.get(), WAIT_OBJECT_0 + 1);
}

TEST(Clock, SleepAndTicksFollowTheManualClock) {
  const vesk::testing::Watchdog watchdog("manual clock sleep");
  // Starts 16 ms below 2^32, so that the 32-bit count wraps during the sleep.
  const auto clock = std::make_shared<ManualClock>(0xFFFFFFF0ull);
  const ClockOverride installed(clock);
  const DWORD before = GetTickCount();
  EXPECT_EQ(before, 0xFFFFFFF0u);

  auto sleeper = std::async(std::launch::async, [] {
    Sleep(600000);
    return DWORD{0};
  });
  ASSERT_TRUE(clock->awaitTimedWaiters(1, kRealLimit));
  clock->advance(599999);
  EXPECT_FALSE(isReady(sleeper));
  clock->advance(1);
  sleeper.get();

  // The tick count wraps at 2^32; differences still come out right.
  EXPECT_EQ(GetTickCount64(), 0xFFFFFFF0ull + 600000);
  // The count has wrapped to 599984, and unsigned subtraction of 0xFFFFFFF0 adds the 16 back,
  // giving 600000.
  EXPECT_EQ(GetTickCount() - before, 600000u);
  EXPECT_LT(GetTickCount(), before);
}

TEST(Clock, SystemClockTimesOutInRealTime) {
  const UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(event.get(), 30), WAIT_TIMEOUT);
  // Only a lower bound is checked, since a busy machine may wake the thread late.
  EXPECT_GE(GetTickCount64() - start, 30u);
}

}  // namespace
