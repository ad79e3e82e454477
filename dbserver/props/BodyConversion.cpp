/*
 * Packs four body states into one mask, two bits each.
 */
#include "dbserver/props/BodyConversion.h"

namespace {

// Other states add no bits.
std::uint32_t stateBits(std::uint32_t state, unsigned shift) noexcept {
  if (state == 1) return 1u << shift;
  if (state == 2) return 2u << shift;
  return 0;
}

}  // namespace

// Plain written and HTML deleted give 0x1 | 0x8 = 0x9.
std::uint32_t makeChangedBodyTypes(std::uint32_t plain, std::uint32_t html, std::uint32_t rtf,
                                   std::uint32_t rtfRelated) noexcept {
  return stateBits(plain, 0) | stateBits(html, 2) | stateBits(rtf, 4) | stateBits(rtfRelated, 6);
}
