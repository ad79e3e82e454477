#pragma once
// Small helpers on binary values and property tags.

#include <cstdint>
#include <string>

#include "platform/mapi/MapiStructs.h"

// The cb bytes of the value.
std::string binaryToString(const SBinary& value);
// Two lower-case hexadecimal digits per byte, in order.
std::string binaryToHex(const SBinary& value);

constexpr std::uint32_t propId(std::uint32_t tag) noexcept { return tag >> 16; }
constexpr std::uint32_t propType(std::uint32_t tag) noexcept { return tag & 0xFFFF; }

// The type under which a value of this type is kept: 8-bit strings become UTF-16
// strings (single and multi-valued, keeping MV_INSTANCE), the stored types stay, and
// every other type (PT_ERROR, PT_OBJECT, unknown ones) becomes PT_NULL.
std::uint16_t normalizePropType(std::uint32_t type) noexcept;

// True when both halves of a 64-bit value (a FILETIME, say) are zero.
constexpr bool isZero64(std::uint32_t low, std::uint32_t high) noexcept { return low == 0 && high == 0; }
