/*
 * Checks file time conversion, the zone's names and bias, and the conversion of UTC times to local
 * ones. The zone tests run inside a ZoneOverride, whose scope decides which zone the C library
 * uses, so the calls under test must stay within its braces.
 */
#include "platform/system/LocalTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Sets TZ for a scope.
class ZoneOverride {
 public:
  explicit ZoneOverride(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copies the text, because the pointer from getenv may no longer hold the old value after
    // setenv.
    if (had_) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // An unset TZ is removed again rather than set to empty, and tzset makes the C library take up
  // the restored zone.
  ~ZoneOverride() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

std::u16string name(const WCHAR* text) { return std::u16string(text); }

SYSTEMTIME utc(WORD year, WORD month, WORD day, WORD hour, WORD minute) {
  SYSTEMTIME time{};
  time.wYear = year;
  time.wMonth = month;
  time.wDay = day;
  time.wHour = hour;
  time.wMinute = minute;
  return time;
}

TEST(LocalTime, ConvertsFileTimesToCalendarTimes) {
  // 2021-03-04 05:06:07.089 UTC.
  const FILETIME fileTime = int64ToFileTime(132593079670890000LL);
  SYSTEMTIME time{};
  ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &time));
  EXPECT_EQ(time.wYear, 2021);
  EXPECT_EQ(time.wMonth, 3);
  EXPECT_EQ(time.wDay, 4);
  EXPECT_EQ(time.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(time.wHour, 5);
  EXPECT_EQ(time.wMinute, 6);
  EXPECT_EQ(time.wSecond, 7);
  EXPECT_EQ(time.wMilliseconds, 89);
}

TEST(LocalTime, KnowsTheZoneItsNamesAndItsDaylightTime) {
  {
    ZoneOverride zone("Europe/Berlin");
    TIME_ZONE_INFORMATION information{};
    const DWORD which = GetTimeZoneInformation(&information);
    // Which of the two holds depends on the day the test runs. Bias stays -60 in both.
    EXPECT_TRUE(which == TIME_ZONE_ID_STANDARD || which == TIME_ZONE_ID_DAYLIGHT);
    EXPECT_EQ(name(information.StandardName), u"CET");
    EXPECT_EQ(name(information.DaylightName), u"CEST");
    EXPECT_EQ(information.Bias, -60);
    SYSTEMTIME local{};
    // Winter adds one hour, so 23:30 becomes 00:30 on the 16th; summer adds two, so 12:05 becomes
    // 14:05.
    const SYSTEMTIME winter = utc(2024, 1, 15, 23, 30);
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &winter, &local));
    EXPECT_EQ(local.wDay, 16);
    EXPECT_EQ(local.wHour, 0);
    const SYSTEMTIME summer = utc(2024, 7, 15, 12, 5);
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &summer, &local));
    EXPECT_EQ(local.wHour, 14);
    EXPECT_EQ(local.wMinute, 5);
  }
  {
    ZoneOverride zone("UTC");
    TIME_ZONE_INFORMATION information{};
    EXPECT_EQ(GetTimeZoneInformation(&information), TIME_ZONE_ID_UNKNOWN);
  }
}

}  // namespace
