#pragma once
// The record of the three MAPI allocation functions that every MAPI allocation of the
// program takes, so that one implementation serves whichever allocator a caller binds.

#include "platform/wintypes.h"

using MapiAllocateBufferFn = HRESULT (*)(ULONG size, void** out);
using MapiAllocateMoreFn = HRESULT (*)(ULONG size, void* parent, void** out);
using MapiFreeBufferFn = HRESULT (*)(void* root);

struct MapiAllocFunctions {
  // A new chain root.
  MapiAllocateBufferFn allocateBuffer;
  // A block linked to the chain of parent, released with that chain.
  MapiAllocateMoreFn allocateMore;
  // Releases a root with its whole chain.
  MapiFreeBufferFn freeBuffer;
};
