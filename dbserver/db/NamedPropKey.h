#pragma once
// One named property as the name cache keeps it: the property set, the kind (0 for a
// string name, 1 for a numeric LID: the reverse of MAPI's MNID_ID 0 and MNID_STRING 1),
// the name (UTF-16, empty for a LID) and the LID (0 for a name).
//
// Ordering, which is also the order in which new identifiers are drawn: the set's 16
// bytes in memory order, then kind 0 before 1, then names by their UTF-16 code units as
// unsigned values (a proper prefix first), LIDs as signed integers. Names are
// case-sensitive.

#include <cstdint>
#include <string>
#include <tuple>

#include "common/Guid.h"

struct NamedPropKey {
  static constexpr std::int32_t kString = 0;
  static constexpr std::int32_t kNumeric = 1;

  Guid guid;
  std::int32_t kind = kString;
  std::u16string name;
  std::int32_t lid = 0;

  static NamedPropKey string(const Guid& guid, std::u16string name) { return {guid, kString, std::move(name), 0}; }
  static NamedPropKey numeric(const Guid& guid, std::int32_t lid) { return {guid, kNumeric, {}, lid}; }

  bool isString() const noexcept { return kind == kString; }

  friend bool operator<(const NamedPropKey& a, const NamedPropKey& b) noexcept {
    if (a.guid < b.guid) return true;
    if (b.guid < a.guid) return false;
    return std::tie(a.kind, a.name, a.lid) < std::tie(b.kind, b.name, b.lid);
  }
  friend bool operator==(const NamedPropKey& a, const NamedPropKey& b) noexcept {
    return a.guid == b.guid && a.kind == b.kind && a.name == b.name && a.lid == b.lid;
  }
};
