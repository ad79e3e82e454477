/*
 * Checks the two conversions between SYSTEMTIME and FILETIME against fixed tick counts and against
 * each other, then feeds them values outside the accepted range and expects a refusal.
 */
#include "platform/time/SystemTime.h"

#include <gtest/gtest.h>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

TEST(SystemTimeTest, ConvertsBothWaysWithinTheWindowsRange) {
  struct Case {
    // The weekday stored here is the expected output as well as part of the input: 1970-01-04 was
    // a Sunday, hence 0.
    SYSTEMTIME time;
    LONGLONG ticks;
  };
  const Case cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
      {{1970, 1, 0, 4, 0, 0, 0, 0}, 116444736000000000LL + 3 * 864000000000LL},
      {{2024, 2, 4, 29, 23, 59, 59, 999}, 133537247999990000LL},
      {{30827, 12, 5, 31, 23, 59, 59, 999}, 0x7FFF35F4F06C58F0LL},
  };
  for (const Case& c : cases) {
    FILETIME fileTime{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &fileTime)) << c.time.wYear;
    // For 1970-01-04 the sum is the 1970 epoch plus three days of 864000000000 ticks, each tick
    // being 100 ns.
    EXPECT_EQ(fileTimeToInt64(fileTime), c.ticks) << c.time.wYear;
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &back));
    EXPECT_EQ(back.wYear, c.time.wYear);
    EXPECT_EQ(back.wMonth, c.time.wMonth);
    EXPECT_EQ(back.wDay, c.time.wDay);
    EXPECT_EQ(back.wDayOfWeek, c.time.wDayOfWeek) << c.time.wYear;
    EXPECT_EQ(back.wMilliseconds, c.time.wMilliseconds);
  }
}

TEST(SystemTimeTest, RefusesWhatWindowsRefuses) {
  // Each entry breaks one field and keeps the others valid, so a refusal can be traced to it;
  // 2023-02-29 fails because 2023 is not a leap year.
  const SYSTEMTIME refused[] = {{1600, 12, 0, 31, 0, 0, 0, 0}, {30828, 1, 0, 1, 0, 0, 0, 0},
                                {2023, 2, 0, 29, 0, 0, 0, 0},  {2024, 13, 0, 1, 0, 0, 0, 0},
                                {2024, 1, 0, 0, 0, 0, 0, 0},   {2024, 1, 0, 1, 24, 0, 0, 0},
                                {2024, 1, 0, 1, 0, 60, 0, 0},  {2024, 1, 0, 1, 0, 0, 0, 1000}};
  for (const SYSTEMTIME& time : refused) {
    FILETIME fileTime{};
    // Cleared on each pass so that the code left by the previous entry cannot satisfy the check
    // below.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&time, &fileTime)) << time.wYear << "-" << time.wMonth << "-" << time.wDay;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // 2^63 is the first refused value: the high half becomes 0x80000000 and the low half 0.
  const FILETIME tooLate = int64ToFileTime(static_cast<LONGLONG>(0x8000000000000000ULL));
  SYSTEMTIME time{};
  EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &time));
}

}  // namespace
