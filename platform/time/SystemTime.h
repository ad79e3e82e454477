#pragma once
// SYSTEMTIME and its conversions to and from FILETIME, with the ranges Windows checks:
// years 1601 to 30827, real calendar days, hours, minutes, seconds and milliseconds in
// range; a FILETIME of 2^63 or more is refused. Both answer FALSE with
// ERROR_INVALID_PARAMETER on a refused value. Times are UTC; the day of the week is
// ignored on input and filled in on output.

#include "platform/wintypes.h"

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) noexcept;
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) noexcept;
