#pragma once
// The safeguard bound of a test's wait for an event that another thread or process brings
// about. It is far above what the work takes on a loaded machine under the sanitizers, so
// that a wait which runs out means a hang, never a slow machine; the wait itself ends as
// soon as the event is seen.

#include <chrono>

namespace vesk::testing {

inline constexpr std::chrono::seconds kWaitBound{300};

}  // namespace vesk::testing
