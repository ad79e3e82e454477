#pragma once
// Calendar time on the replaceable clock: seconds since 1970-01-01 UTC. The offset
// between the system's calendar time and its monotonic clock is taken once; afterwards
// the seconds follow the clock in use, so that a test's ManualClock moves them too.

#include <cstdint>

namespace vesk::kernel {

std::int64_t secondsSince1970();

}  // namespace vesk::kernel
