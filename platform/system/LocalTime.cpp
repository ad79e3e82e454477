/*
 * Answers the Windows calendar time and time zone calls from the C library. The current time comes
 * from the real-time clock, is split into fields by localtime_r or gmtime_r and ends in fromTm,
 * which the UTC conversion shares. Zone facts come from the C library's process-wide variables,
 * which tzset must fill before they are read.
 */
#include "platform/system/LocalTime.h"

#include <cstring>
#include <ctime>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {


// A tm counts years from 1900 and months from 0, so 121 and 2 become 2021 and 3. Nanoseconds are
// cut, not rounded, to milliseconds.
SYSTEMTIME fromTm(const std::tm& tm, long nanoseconds) {
  SYSTEMTIME out{};
  out.wYear = static_cast<WORD>(tm.tm_year + 1900);
  out.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  out.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  out.wDay = static_cast<WORD>(tm.tm_mday);
  out.wHour = static_cast<WORD>(tm.tm_hour);
  out.wMinute = static_cast<WORD>(tm.tm_min);
  out.wSecond = static_cast<WORD>(tm.tm_sec);
  out.wMilliseconds = static_cast<WORD>(nanoseconds / 1000000);
  return out;
}

void copyName(WCHAR (&target)[32], const char* name) {
  std::memset(target, 0, sizeof target);
  // Stopping at 31 characters leaves the last zero of the memset as terminator. The cast through
  // unsigned char keeps bytes above 0x7F from being sign-extended.
  for (int i = 0; name != nullptr && name[i] != '\0' && i < 31; ++i)
    target[i] = static_cast<WCHAR>(static_cast<unsigned char>(name[i]));
}

}  // namespace

void GetLocalTime(SYSTEMTIME* time) noexcept {
  if (time == nullptr) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm tm{};
  ::localtime_r(&now.tv_sec, &tm);
  *time = fromTm(tm, now.tv_nsec);
}

void GetSystemTime(SYSTEMTIME* time) noexcept {
  if (time == nullptr) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm tm{};
  ::gmtime_r(&now.tv_sec, &tm);
  *time = fromTm(tm, now.tv_nsec);
}

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* zone) noexcept {
  if (zone == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  std::memset(zone, 0, sizeof *zone);
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  copyName(zone->StandardName, tzname[0]);
  copyName(zone->DaylightName, tzname[1]);
  // The C library gives seconds west of UTC and Bias is in minutes: Berlin's -3600 becomes -60.
  // DaylightBias is added to it, giving -120 in summer.
  zone->Bias = static_cast<LONG>(timezone / 60);
  zone->DaylightBias = daylight != 0 ? -60 : 0;
  if (daylight == 0) return TIME_ZONE_ID_UNKNOWN;
  return local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* universal,
                                     SYSTEMTIME* local) noexcept {
  if (zone != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (universal == nullptr || local == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::tm tm{};
  tm.tm_year = universal->wYear - 1900;
  tm.tm_mon = universal->wMonth - 1;
  tm.tm_mday = universal->wDay;
  tm.tm_hour = universal->wHour;
  tm.tm_min = universal->wMinute;
  tm.tm_sec = universal->wSecond;
  // timegm reads the fields as UTC whatever TZ says. The caller's wDayOfWeek is ignored, since
  // localtime_r works out the weekday anew. Milliseconds bypass the conversion and are scaled to
  // nanoseconds only because fromTm divides them back.
  const std::time_t seconds = ::timegm(&tm);
  std::tm converted{};
  if (seconds == static_cast<std::time_t>(-1) || ::localtime_r(&seconds, &converted) == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *local = fromTm(converted, static_cast<long>(universal->wMilliseconds) * 1000000);
  return TRUE;
}
