/*
 * Converts counted binary values to raw or hexadecimal text, and maps property types to the ones
 * used for keeping values. The type mapping separates the MV_INSTANCE flag, decides on the
 * remaining type and restores the flag where the result still has a use for it.
 */
#include "common/PropertyHelpers.h"

namespace {

// Expects a type without MV_INSTANCE. The 8-bit string types are left out because the caller
// converts them.
bool isKeptType(std::uint32_t type) noexcept {
  switch (type) {
    case PT_UNSPECIFIED:
    case PT_I2:
    case PT_LONG:
    case PT_R4:
    case PT_DOUBLE:
    case PT_CURRENCY:
    case PT_APPTIME:
    case PT_BOOLEAN:
    case PT_I8:
    case PT_UNICODE:
    case PT_SYSTIME:
    case PT_CLSID:
    case PT_BINARY:
    case PT_MV_I2:
    case PT_MV_LONG:
    case PT_MV_R4:
    case PT_MV_DOUBLE:
    case PT_MV_CURRENCY:
    case PT_MV_APPTIME:
    case PT_MV_I8:
    case PT_MV_UNICODE:
    case PT_MV_SYSTIME:
    case PT_MV_CLSID:
    case PT_MV_BINARY: return true;
    default: return false;
  }
}

}  // namespace

std::string binaryToString(const SBinary& value) {
  if (value.cb == 0 || value.lpb == nullptr) return {};
  // Passing the length keeps zero bytes inside the value.
  return std::string(reinterpret_cast<const char*>(value.lpb), value.cb);
}

std::string binaryToHex(const SBinary& value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  if (value.lpb == nullptr) return hex;
  // Widened before doubling, so a large cb does not wrap in ULONG arithmetic.
  hex.reserve(std::size_t{value.cb} * 2);
  for (ULONG i = 0; i < value.cb; ++i) {
    // High half first: 0x0A becomes "0a".
    hex += kDigits[value.lpb[i] >> 4];
    hex += kDigits[value.lpb[i] & 0x0F];
  }
  return hex;
}

std::uint16_t normalizePropType(std::uint32_t type) noexcept {
  // Drops the property id when a whole tag is passed: 0xABCD0102 becomes 0x0102.
  const std::uint32_t t = type & 0xFFFF;
  const std::uint32_t instance = t & MV_INSTANCE;
  const std::uint32_t base = t & ~MV_INSTANCE;
  if (isKeptType(base)) return static_cast<std::uint16_t>(t);
  if (base == PT_STRING8) return static_cast<std::uint16_t>(PT_UNICODE | instance);
  // For 0x301E the flag is 0x2000 and the base 0x101E, so the result is 0x101F with the flag
  // again, 0x301F.
  if (base == PT_MV_STRING8) return static_cast<std::uint16_t>(PT_MV_UNICODE | instance);
  // The instance flag is not carried over to PT_NULL.
  return static_cast<std::uint16_t>(PT_NULL);
}
