#pragma once
// What the criteria writer and reader keep for every pointer of a flattened record: the
// kind of item it was first met as and its extent, so that a later reference takes it
// only as what it really is. Both sides apply the same rules, so every blob the writer
// makes is one the reader takes.

#include <cstdint>

#include "comsupport/InternalMapiAlloc.h"
#include "platform/wintypes.h"

namespace searchCriteriaItems {

enum class Kind : std::uint8_t {
  record,
  restrictions,     // array of SRestriction; extent: element count
  propValues,       // array of SPropValue; extent: element count
  string8Pointers,  // array of LPSTR; extent: element count
  unicodePointers,  // array of LPWSTR; extent: element count
  binaries,         // array of SBinary; extent: element count
  bytes,            // raw bytes (strings with their terminator, binaries, GUIDs, value arrays)
};

// How a reference wants to use an item.
enum class Use : std::uint8_t { structure, bytes, string8, unicode };

struct Item {
  Kind kind;
  std::uint64_t extent;
  const void* data;       // where the item's bytes are, for raw items
  bool complete = false;  // a structure's body has been handled
};

// A reference to a known item as `kind` with `extent` (element count or byte count) and
// `use` is sound: raw bytes that hold what is asked, a string that ends within the item,
// or a finished structure of the same kind and at least as many elements.
bool fits(const Item& item, Kind kind, Use use, std::uint64_t extent);

// The longest restriction nesting taken: the bound of the restriction copy.
inline constexpr unsigned kMaxDepth = InternalMapiAlloc::kMaxRestrictionDepth;

}  // namespace searchCriteriaItems
