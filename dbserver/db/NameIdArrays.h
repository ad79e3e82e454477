#pragma once
// Name arrays (_MAPINAMEID_ARRAY) in task memory, as the name cache hands them out: the
// header is one root; the pointer array is another, to which every MAPINAMEID with its
// GUID and name is chained. NameIdArrayHolder frees both roots when it ends owning them.

#include <utility>

#include "platform/mapi/MapiStructs.h"

// Frees the pointer array's chain, then the header; null is ignored.
void freeMapiNameIdArray(_MAPINAMEID_ARRAY* names) noexcept;

class NameIdArrayHolder {
 public:
  explicit NameIdArrayHolder(_MAPINAMEID_ARRAY* names = nullptr) noexcept : names_(names) {}
  NameIdArrayHolder(const NameIdArrayHolder&) = delete;
  NameIdArrayHolder& operator=(const NameIdArrayHolder&) = delete;
  NameIdArrayHolder(NameIdArrayHolder&& other) noexcept : names_(other.release()) {}
  ~NameIdArrayHolder() { freeMapiNameIdArray(names_); }

  _MAPINAMEID_ARRAY* get() const noexcept { return names_; }
  _MAPINAMEID_ARRAY* operator->() const noexcept { return names_; }
  // Frees what is held and gives the address at which a call stores a new array.
  _MAPINAMEID_ARRAY** out() noexcept {
    freeMapiNameIdArray(std::exchange(names_, nullptr));
    return &names_;
  }
  _MAPINAMEID_ARRAY* release() noexcept { return std::exchange(names_, nullptr); }

 private:
  _MAPINAMEID_ARRAY* names_;
};
