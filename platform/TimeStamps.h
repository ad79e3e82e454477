#pragma once
// FILETIME values of the system clock and of file-system time stamps.

#include <cstdint>

#include "platform/wintypes.h"

// The current system time (UTC) as a FILETIME.
FILETIME fileTimeNow() noexcept;

// A time since the Unix epoch as a FILETIME (times before 1601 give 0).
FILETIME fileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds) noexcept;
