/*
 * Packs, splits and serializes integers. Apart from fileTimeNow, which reads the clock, each
 * result depends on the arguments alone. Masking and byte extraction work on unsigned copies, so a
 * negative input contributes its two's-complement bits. The byte writers shift the number instead
 * of copying its memory, which makes their output the same on any machine byte order.
 */
#include "dbserver/udf/Numbers.h"

#include <algorithm>
#include <chrono>

namespace cacheudf {

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000LL;

std::uint64_t keptCounterBits(std::int32_t counter, std::uint64_t mask) noexcept {
  // Going through uint32_t first keeps a negative counter from sign-extending into the upper 32
  // bits.
  const std::uint64_t kept = static_cast<std::uint32_t>(counter) & mask;
  return (counter != 0 && kept == 0) ? 1 : kept;
}

}  // namespace

std::int32_t clearBits(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) & ~static_cast<std::uint32_t>(b));
}

std::int32_t lowerPart(std::int64_t value) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

std::int64_t orderToInitialVersion(std::int64_t order) noexcept {
  // The upper bound keeps the result positive: 0x7FFFFFFF becomes 0x7FFFFFFF00000000, while 2^31
  // would reach the sign bit.
  if (order < 1 || order > 0x7FFFFFFFLL) return 0;
  return order << 32;
}

std::int64_t changesCombine(std::int32_t propsChanged, std::int32_t hasMoved, char isNew, char nestedChanged) noexcept {
  std::uint64_t value = keptCounterBits(propsChanged, 0x7FFFFFFFu);
  // The masks keep the fields apart: 31 bits from bit 0, then 30 bits from bit 31, ending at bit
  // 60. Bit 63 stays clear, so the value is never negative.
  value |= keptCounterBits(hasMoved, 0x3FFFFFFFu) << 31;
  if (isNew == 'T') value |= std::uint64_t{1} << 61;
  if (nestedChanged == 'T') value |= std::uint64_t{1} << 62;
  return static_cast<std::int64_t>(value);
}

std::array<std::uint8_t, kXidKeySize> xidKey(std::int64_t number, const std::uint8_t (&guid)[16]) noexcept {
  std::array<std::uint8_t, kXidKeySize> key{};
  std::copy(std::begin(guid), std::end(guid), key.begin());
  const auto bits = static_cast<std::uint64_t>(number);
  for (std::size_t i = 0; i < 6; ++i) key[16 + i] = static_cast<std::uint8_t>(bits >> (8 * (5 - i)));
  return key;
}

std::size_t numberAsBytes(std::int64_t number, int length, std::uint8_t (&bytes)[8]) noexcept {
  // Clamping has to come before the cast: a negative length would turn into a huge size_t and the
  // loop would run past the 8 bytes.
  const auto count = static_cast<std::size_t>(std::clamp(length, 0, 8));
  const auto bits = static_cast<std::uint64_t>(number);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * (count - 1 - i)));
  return count;
}

std::int64_t fileTimeNow() noexcept {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  // Whole nanoseconds divided by 100 give FILETIME units; the remainder is dropped.
  return kUnixEpochAsFileTime + std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
}

}  // namespace cacheudf
