#pragma once
// The inner steps shared by the InternalMapiAlloc sources.

#include <cstddef>
#include <cstdint>

#include "common/ErrorLocation.h"
#include "comsupport/MapiAllocFunctions.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiStructs.h"

namespace InternalMapiAlloc::detail {

// Raises E_INVALIDARG at the named operation, with the caller's file and line.
#define VESK_MAPI_REFUSE(where) VESK_HERE(where).raise(E_INVALIDARG)

// One zero-filled block of size bytes: from allocateMore when parent is given, else a
// new root from allocateBuffer. Both functions must be present; a size beyond the
// allocators' 32-bit count is refused.
void rawAlloc(void** out, std::uint64_t size, void* parent, const MapiAllocFunctions& alloc);

template <class T>
T* allocBlock(std::uint64_t size, void* parent, const MapiAllocFunctions& alloc) {
  void* block = nullptr;
  rawAlloc(&block, size, parent, alloc);
  return static_cast<T*>(block);
}

// Header bytes plus count entries of entrySize, in 64 bits.
constexpr std::uint64_t arrayBytes(std::uint64_t header, ULONG count, std::uint64_t entrySize) noexcept {
  return header + entrySize * count;
}

// Byte copy of count elements; destination, source and count must all be given.
void copyArray(void* destination, const void* source, ULONG count, std::size_t elementSize);

// A new block of count elements linked to parent, filled from source by copyArray.
template <class T>
T* copyNewArray(const T* source, ULONG count, void* parent, const MapiAllocFunctions& alloc) {
  if (source == nullptr || count == 0) VESK_MAPI_REFUSE("detail::copyArray");
  T* copy = allocBlock<T>(arrayBytes(0, count, sizeof(T)), parent, alloc);
  copyArray(copy, source, count, sizeof(T));
  return copy;
}

}  // namespace InternalMapiAlloc::detail
