#pragma once
// Stand-in for the property set traits while they are built elsewhere: the computed
// property ids of each kind, enough for the query construction to tell computed tags
// from stored ones. Replaced by the full traits when they land.

#include <cstdint>
#include <set>

#include "platform/wintypes.h"

inline constexpr ULONG DESC_COMPUTED = 0x1;

class PropertySetTraits {
 public:
  static const PropertySetTraits& forObjectType(std::uint32_t objectType);
  bool hasFlags(ULONG tag, ULONG mask) const noexcept;

 private:
  explicit PropertySetTraits(std::set<std::uint16_t> computed, std::set<std::uint16_t> other)
      : computed_(std::move(computed)), other_(std::move(other)) {}
  std::set<std::uint16_t> computed_;
  std::set<std::uint16_t> other_;  // ids with descriptors that are not computed
};
