#pragma once
// Allocation chains in COM task memory, with the calling convention of the MAPI
// allocators: a root block and the blocks linked to it, all released by freeing the
// root. Every block is one task-memory allocation of a 16-byte header (magic word,
// next block) followed by the caller's bytes. These functions never throw.

#include "platform/wintypes.h"

// A new chain root of size bytes. E_INVALIDARG without out, E_OUTOFMEMORY.
HRESULT taskMemAllocateBuffer(ULONG size, void** out) noexcept;

// A new block appended to the chain whose root is parent. A parent that is not a
// chain root (or whose chain is damaged) gives E_INVALIDARG.
HRESULT taskMemAllocateMore(ULONG size, void* parent, void** out) noexcept;

// Frees the root and every block of its chain. Null gives S_OK; a block that is not a
// sound chain root gives E_INVALIDARG and nothing is freed.
HRESULT taskMemFreeBuffer(void* root) noexcept;
