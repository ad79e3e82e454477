#pragma once
// Sequence stamps on notifications, so that a table can drop the notifications queued
// before its last reload. The stamp lives in the notification's alignment word: bit 24
// marks it present and bits 0 to 23 hold the notification counter at queuing time; a
// word whose top byte is not 0x01 is unstamped. The counter wraps at 2^24 in the stamp,
// so stamps are compared modulo 2^24.

#include <cstdint>

#include "platform/mapi/MapiStructs.h"

namespace NotificationSequence {

inline constexpr ULONG kStampPresent = 0x01000000;
inline constexpr ULONG kStampMask = 0x00FFFFFF;
// The furthest a current stamp may lie ahead of the threshold.
inline constexpr ULONG kMaxDistance = 0x7FFFFF;

// Present and the counter's low 24 bits when valid, else 0.
void stamp(NOTIFICATION& notification, std::uint64_t counter, bool valid) noexcept;

// True for a threshold of 0 or a stamp value of 0; else whether the stamp lies at the
// threshold or at most kMaxDistance after it, both taken modulo 2^24.
bool isCurrent(const NOTIFICATION& notification, std::uint64_t threshold) noexcept;

// Whether a notification of the array is unstamped; false for null or empty.
bool hasUnstamped(const NOTIFICATION* notifications, ULONG count) noexcept;

}  // namespace NotificationSequence
