#pragma once
// Calendar times and the local time zone. The zone is the process's (TZ, else the
// system's): its names are the zone's abbreviations ("CET", "CEST"); a zone without
// daylight saving time answers TIME_ZONE_ID_UNKNOWN, as on Windows.

#include "platform/time/SystemTime.h"
#include "platform/wintypes.h"

struct TIME_ZONE_INFORMATION {
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};
static_assert(sizeof(TIME_ZONE_INFORMATION) == 172);

inline constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
inline constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
inline constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
inline constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFF;

void GetLocalTime(SYSTEMTIME* time) noexcept;
void GetSystemTime(SYSTEMTIME* time) noexcept;

// Which of standard and daylight time is in force now. The transition dates are left
// zero: the zone's rules stay with the C library.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* zone) noexcept;

// A UTC time in the local zone. Only the current zone (a null zone) is supported, with
// its rules for the date converted.
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* universal,
                                     SYSTEMTIME* local) noexcept;
