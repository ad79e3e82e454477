/*
 * Checks the conversion at fixed points and the current time against the C library's clock.
 */
#include "platform/TimeStamps.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(TimeStampsTest, UnixTimesBecomeTicksSince1601) {
  struct Case {
    std::int64_t seconds;
    std::int64_t nanoseconds;
    LONGLONG ticks;
  };
  // The last two cases are 1601-01-01 itself and the second before it, which is held at 0.
  for (const Case& c : {Case{0, 0, 116444736000000000}, Case{1, 999, 116444736010000009}, Case{-11644473600, 0, 0},
                        Case{-11644473601, 0, 0}}) {
    EXPECT_EQ(fileTimeToInt64(fileTimeFromUnix(c.seconds, c.nanoseconds)), c.ticks) << c.seconds;
  }
}

TEST(TimeStampsTest, NowFollowsTheSystemClock) {
  // Whole seconds only, so the true time may already be almost a second later; hence the bound of
  // two.
  const LONGLONG before = fileTimeToInt64(fileTimeFromUnix(std::time(nullptr), 0));
  const LONGLONG now = fileTimeToInt64(fileTimeNow());
  EXPECT_GE(now, before);
  EXPECT_LT(now, before + 2 * 10000000LL);
}

}  // namespace
