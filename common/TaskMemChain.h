#pragma once
// Chains of task-memory blocks, with the signatures of the MAPI allocators: every MAPI
// structure the server returns is built in one chain, and the client frees the whole chain
// through its root.
//
// Each block is one task-memory allocation: a 16-byte header (a 32-bit magic, 4 bytes of
// padding, the pointer to the next linked block), then the caller's bytes; callers get the
// address just after the header. A chain is its root followed by its linked blocks in the
// order they were added. A chain must not be extended from two threads at once.

#include "platform/wintypes.h"

// A new chain root of `size` bytes. E_INVALIDARG without `out`, E_OUTOFMEMORY.
HRESULT taskMemAllocateBuffer(ULONG size, void** out) noexcept;

// A new block of `size` bytes appended to the chain whose root is `parent`. E_INVALIDARG
// without `parent` or `out`, or when `parent` is not a sound chain root; E_OUTOFMEMORY.
HRESULT taskMemAllocateMore(ULONG size, void* parent, void** out) noexcept;

// Frees the root and every linked block. Null is S_OK; a block that is not a sound chain
// root gives E_INVALIDARG and nothing is freed.
HRESULT taskMemFreeBuffer(void* root) noexcept;
