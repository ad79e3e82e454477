/*
 * Writes sequence stamps into notifications and tells by their modular distance from a threshold
 * whether they still count.
 */
#include "dbserver/db/NotificationSequence.h"

namespace NotificationSequence {

void stamp(NOTIFICATION& notification, std::uint64_t counter, bool valid) noexcept {
  notification.ulAlignPad = valid ? kStampPresent | static_cast<ULONG>(counter & kStampMask) : 0;
}

bool isCurrent(const NOTIFICATION& notification, std::uint64_t threshold) noexcept {
  const ULONG value = notification.ulAlignPad & kStampMask;
  if (threshold == 0 || value == 0) return true;
  // The masked difference is the forward distance across the wrap: stamp 0x000010 against
  // threshold 0xFFFFF0 gives 0x20, so current, while 0xFFFFEF gives 0xFFFFFF, so not.
  const ULONG distance = (value - static_cast<ULONG>(threshold & kStampMask)) & kStampMask;
  return distance <= kMaxDistance;
}

bool hasUnstamped(const NOTIFICATION* notifications, ULONG count) noexcept {
  if (notifications == nullptr) return false;
  for (ULONG index = 0; index < count; ++index) {
    if ((notifications[index].ulAlignPad & 0xFF000000) != kStampPresent) return true;
  }
  return false;
}

}  // namespace NotificationSequence
