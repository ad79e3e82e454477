#pragma once
// Names of storage elements: what a name may hold, and the order of names in a
// storage's directory (shorter names first, equal lengths compared unit by unit after
// simple upper-casing), under which two names that differ only in case are the same.

#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace compoundFile {

// The name as text, or STG_E_INVALIDNAME (empty, longer than 31 units, or holding
// '/', '\\', ':' or '!'); a null pointer gives STG_E_INVALIDPOINTER.
HRESULT parseElementName(const OLECHAR* name, std::u16string& out);

// Negative, zero or positive as a sorts before, with or after b.
int compareElementNames(std::u16string_view a, std::u16string_view b) noexcept;

struct ElementNameOrder {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const noexcept { return compareElementNames(a, b) < 0; }
};

}  // namespace compoundFile
