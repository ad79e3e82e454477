#pragma once
// ObjectKey: the identity of one saved state of an object. Every saved state of an
// object is a row of its own version; every key of one store carries the store's base
// number. The store's own key has the store GUID as id.

#include <cstdint>

#include "common/Guid.h"

struct ObjectKey {
  Guid id;
  std::uint64_t version = 0;
  std::uint32_t storeBase = 0;

  friend bool operator==(const ObjectKey& a, const ObjectKey& b) noexcept {
    return a.id == b.id && a.version == b.version && a.storeBase == b.storeBase;
  }
  friend bool operator!=(const ObjectKey& a, const ObjectKey& b) noexcept { return !(a == b); }
};
