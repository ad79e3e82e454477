/*
 * Checks the layout of a stamp, the comparison around a threshold and the search for unstamped
 * entries. The cases build their notifications through the real stamp function, so the comparison
 * and the search run on words that it wrote.
 */
#include "dbserver/db/NotificationSequence.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

NOTIFICATION stamped(std::uint64_t counter) {
  NOTIFICATION notification{};
  NotificationSequence::stamp(notification, counter, true);
  return notification;
}

TEST(NotificationSequenceTest, StampsCarryTheCounterLow24BitsAndAMark) {
  EXPECT_EQ(stamped(0x123456).ulAlignPad, 0x01123456u);
  EXPECT_EQ(stamped(0xAB123456).ulAlignPad, 0x01123456u);
  NOTIFICATION notification{};
  // The word is filled beforehand to show that an invalid stamp clears an old value instead of
  // leaving it.
  notification.ulAlignPad = 0x01FFFFFF;
  NotificationSequence::stamp(notification, 7, false);
  EXPECT_EQ(notification.ulAlignPad, 0u);
}

TEST(NotificationSequenceTest, CurrentAroundTheThresholdAlsoAfterTheCounterWraps) {
  struct Case {
    std::uint64_t threshold;
    std::uint64_t counter;
    bool current;
  };
  // The pairs sit on both edges of the window. For threshold 0x1000005, counter 0x1800004 is
  // masked to 0x800004, at distance 0x7FFFFF and still current; one more is out.
  const Case cases[] = {
      {0x1000, 0x1000, true},
      {0x1000, 0x1000 + 0x7FFFFF, true},
      {0x1000, 0xFFF, false},
      {0x1000, 0x1000 + 0x800000, false},
      {0x1000, 0x10, false},
      {0, 0x5, true},
      {0x1000, 0x1000000, true},  // stamp value 0
      // The counter has passed 0xFFFFFF: stamps and threshold compare modulo 2^24.
      {0x1000005, 0x1000005, true},
      {0x1000005, 0x1000004, false},
      {0x1000005, 0x1800004, true},
      {0x1000005, 0x1800005, false},
      {0xFFFFF0, 0x1000010, true},  // across the wrap
      {0xFFFFF0, 0xFFFFEF, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NotificationSequence::isCurrent(stamped(c.counter), c.threshold), c.current)
        << std::hex << c.threshold << " " << c.counter;
  }
}

TEST(NotificationSequenceTest, UnstampedNotificationsAreFound) {
  EXPECT_FALSE(NotificationSequence::hasUnstamped(nullptr, 3));
  std::vector<NOTIFICATION> notifications{stamped(1), stamped(2)};
  EXPECT_FALSE(NotificationSequence::hasUnstamped(notifications.data(), 0));
  EXPECT_FALSE(NotificationSequence::hasUnstamped(notifications.data(), 2));
  // A nonzero word also counts as unstamped when its top byte is not 0x01.
  notifications[1].ulAlignPad = 0x02000002;
  EXPECT_TRUE(NotificationSequence::hasUnstamped(notifications.data(), 2));
  notifications[1].ulAlignPad = 0;
  EXPECT_TRUE(NotificationSequence::hasUnstamped(notifications.data(), 2));
}

}  // namespace
