// SIGTERM and SIGINT run the handler on the object's thread while it lives; afterwards
// the earlier dispositions are back.

#include "platform/system/QuitSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "platform/testing/WaitBound.h"

namespace {

// Raises both signals at this process while the object lives, then compares the SIGTERM handler
// with the one recorded before.
TEST(QuitSignals, EachSignalRunsTheHandlerOffTheSignalsContext) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  std::atomic<int> calls{0};
  std::atomic<std::thread::id> ranOn{};
  {
    const QuitSignals signals([&] {
      ranOn = std::this_thread::get_id();
      ++calls;
    });
    for (const int number : {SIGTERM, SIGINT}) {
      // The signals go one at a time, each awaited before the next, since two pending together
      // could be merged into one call.
      const int expected = calls.load() + 1;
      ASSERT_EQ(::raise(number), 0);
      const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
      // The handler runs on another thread, so its call is awaited, but no longer than the bound;
      // a missing call then fails the comparison below.
      while (calls.load() < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(calls.load(), expected) << number;
    }
    EXPECT_NE(ranOn.load(), std::this_thread::get_id());
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
