#pragma once
// The numeric and key functions of the store database's external-function
// module: bit clearing, generator splitting, the change value of an object row,
// the starting version of a store and the byte forms of numbers and keys.

#include <array>
#include <cstdint>

namespace cacheudf {

// a with every bit of b cleared.
std::int32_t clearBits(std::int32_t a, std::int32_t b) noexcept;

// The low 32 bits of a generator value.
std::int32_t lowerPart(std::int64_t value) noexcept;

// How far a store of the given creation order moves the object-version
// generator before its first object: order * 2^32, so that each store's versions
// lie in a range of their own; 0 for orders below 1 or from 2^31 on.
std::int64_t orderToInitialVersion(std::int64_t order) noexcept;

// One non-negative value that is 0 exactly when the row has no local change and
// differs whenever one of its four marks differs:
//   bits 0-30   propsChanged (its low 31 bits)
//   bits 31-60  hasMoved (its low 30 bits)
//   bit 61      isNew is 'T'
//   bit 62      nestedChanged is 'T'
// A counter that is not 0 but whose kept bits are all 0 is kept as 1, so that it
// still shows as a change.
std::int64_t changesCombine(std::int32_t propsChanged, std::int32_t hasMoved, char isNew, char nestedChanged) noexcept;

inline constexpr std::size_t kXidKeySize = 22;

// An exchange key: the 16 bytes of the GUID followed by the low 48 bits of the
// number, most significant byte first.
std::array<std::uint8_t, kXidKeySize> xidKey(std::int64_t number, const std::uint8_t (&guid)[16]) noexcept;

// Writes the low `length` bytes of the number, most significant first, and
// answers how many were written: length bounded to 0..8.
std::size_t numberAsBytes(std::int64_t number, int length, std::uint8_t (&bytes)[8]) noexcept;

// The current time as a FILETIME number (100 ns units since 1601-01-01 UTC).
std::int64_t fileTimeNow() noexcept;

}  // namespace cacheudf
