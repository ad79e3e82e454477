/*
 * Converts between calendar fields and a signed count of 100-nanosecond ticks since 1 January
 * 1601, by way of a day number and the time within that day. The calendar helpers count days from
 * 1970, so both directions shift by kDaysFrom1601To1970. Null pointers, fields out of range and
 * negative counts end in refuse, before the output is written.
 */
#include "platform/time/SystemTime.h"

#include <cstdint>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

constexpr std::int64_t kTicksPerMillisecond = 10000;
constexpr std::int64_t kTicksPerDay = 86400LL * 1000 * kTicksPerMillisecond;
constexpr std::int64_t kDaysFrom1601To1970 = 134774;

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

// Days since 1 January 1970 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month, counted from March: April gives (153 + 2) / 5 = 31, May (306 + 2) / 5 =
  // 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1 January 1970 the era is 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, int& year, unsigned& month, unsigned& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing: the last day of an era, 146096, gives 145999 / 365 =
  // 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

BOOL refuse() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

}  // namespace

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* fileTime) noexcept {
  if (st == nullptr || fileTime == nullptr) return refuse();
  // The month is checked before daysInMonth uses it as an index. 30827 is the last whole year
  // whose ticks fit in 63 bits. wDayOfWeek is ignored.
  if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > daysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
      st->wMilliseconds > 999)
    return refuse();
  const std::int64_t days = daysFromCivil(st->wYear, st->wMonth, st->wDay) + kDaysFrom1601To1970;
  const std::int64_t milliseconds =
      ((static_cast<std::int64_t>(st->wHour) * 60 + st->wMinute) * 60 + st->wSecond) * 1000 + st->wMilliseconds;
  *fileTime = int64ToFileTime(days * kTicksPerDay + milliseconds * kTicksPerMillisecond);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* st) noexcept {
  if (fileTime == nullptr || st == nullptr) return refuse();
  const std::int64_t ticks = fileTimeToInt64(*fileTime);
  if (ticks < 0) return refuse();
  const std::int64_t days = ticks / kTicksPerDay;
  // Ticks short of a full millisecond are dropped.
  std::int64_t rest = (ticks % kTicksPerDay) / kTicksPerMillisecond;
  int year = 0;
  unsigned month = 0, day = 0;
  civilFromDays(days - kDaysFrom1601To1970, year, month, day);
  st->wYear = static_cast<WORD>(year);
  st->wMonth = static_cast<WORD>(month);
  st->wDay = static_cast<WORD>(day);
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1 January 1601 was a Monday
  st->wMilliseconds = static_cast<WORD>(rest % 1000);
  rest /= 1000;
  st->wSecond = static_cast<WORD>(rest % 60);
  rest /= 60;
  st->wMinute = static_cast<WORD>(rest % 60);
  st->wHour = static_cast<WORD>(rest / 60);
  return TRUE;
}
