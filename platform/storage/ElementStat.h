#pragma once
// The STATSTG of an element, and element names in COM task memory.

#include <string_view>

#include "platform/com/Stream.h"
#include "platform/storage/Node.h"

namespace compoundFile {

// The record of a node without its name (pwcsName is null).
STATSTG statOf(const Node& node, DWORD grfMode) noexcept;

// A copy of the name in task memory; fails with STG_E_INSUFFICIENTMEMORY.
LPOLESTR taskMemName(std::u16string_view name);

// STG_E_INVALIDFLAG unless flags is STATFLAG_DEFAULT, STATFLAG_NONAME or STATFLAG_NOOPEN.
HRESULT checkStatFlags(DWORD flags) noexcept;

}  // namespace compoundFile
