/*
 * Turns the installed clock's milliseconds into calendar seconds by adding an offset fixed at
 * first use.
 */
#include "platform/kernel/WallClock.h"

#include <chrono>

#include "platform/kernel/Clock.h"

namespace vesk::kernel {

namespace {

// Calendar milliseconds minus monotonic milliseconds, at the first use.
std::int64_t calendarOffsetMilliseconds() {
  static const std::int64_t offset = [] {
    const auto calendar =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // Measured against SystemClock, not the installed clock, so that a replacement clock's reading
    // does not enter the offset.
    return static_cast<std::int64_t>(calendar.count()) - static_cast<std::int64_t>(SystemClock().now());
  }();
  return offset;
}

}  // namespace

std::int64_t secondsSince1970() {
  return (calendarOffsetMilliseconds() + static_cast<std::int64_t>(currentClock()->now())) / 1000;
}

}  // namespace vesk::kernel
