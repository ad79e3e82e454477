/*
 * Converts Unix times to FILETIME ticks; the clock's reading is split into seconds and nanoseconds
 * and takes the same path.
 */
#include "platform/TimeStamps.h"

#include <chrono>

namespace {

// Seconds from 1601-01-01 to 1970-01-01, and FILETIME ticks (100 ns) per second.
constexpr std::int64_t kEpochDifference = 11644473600;
constexpr std::int64_t kTicksPerSecond = 10000000;

}  // namespace

FILETIME fileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds) noexcept {
  const std::int64_t since1601 = seconds + kEpochDifference;
  // Earlier times would give negative ticks.
  if (since1601 < 0) return FILETIME{0, 0};
  // Nanoseconds are cut to whole ticks: 1 s and 999 ns give 11644473601 * 10000000 + 9.
  return int64ToFileTime(since1601 * kTicksPerSecond + nanoseconds / 100);
}

FILETIME fileTimeNow() noexcept {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds);
  return fileTimeFromUnix(seconds.count(), nanoseconds.count());
}
