/*
 * Decides whether an item met earlier can serve a new reference, by kind and extent or, for
 * strings, by finding a terminator inside the item.
 */
#include "dbserver/search/SearchCriteriaItems.h"

#include <cstring>

namespace searchCriteriaItems {

bool fits(const Item& item, Kind kind, Use use, std::uint64_t extent) {
  switch (use) {
    // An unfinished structure is refused, which stops a reference that leads back into itself.
    case Use::structure: return item.kind == kind && item.complete && extent <= item.extent;
    case Use::bytes: return item.kind == Kind::bytes && extent <= item.extent;
    case Use::string8: return item.kind == Kind::bytes && std::memchr(item.data, 0, item.extent) != nullptr;
    case Use::unicode: {
      if (item.kind != Kind::bytes) return false;
      const auto* units = static_cast<const unsigned char*>(item.data);
      // Moves by whole two-byte units: with an extent of 5, the pairs at 0 and 2 are tested and
      // the last byte is ignored.
      for (std::uint64_t i = 0; i + 1 < item.extent; i += 2) {
        if (units[i] == 0 && units[i + 1] == 0) return true;
      }
      return false;
    }
  }
  return false;
}

}  // namespace searchCriteriaItems
