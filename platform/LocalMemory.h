#pragma once
// Local memory: the allocator of blocks that the conversion functions hand out
// (security descriptors, their text forms). Freed with LocalFree.

#include "platform/wintypes.h"

using HLOCAL = void*;

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Null (last error ERROR_NOT_ENOUGH_MEMORY) when the block cannot be had.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) noexcept;
// Null on success, as on Windows; a null block is accepted.
HLOCAL LocalFree(HLOCAL block) noexcept;
