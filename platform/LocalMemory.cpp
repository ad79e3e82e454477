/*
 * Serves local memory blocks from the C heap.
 */
#include "platform/LocalMemory.h"

#include <cstdlib>

#include "platform/lasterror.h"
#include "platform/winerror.h"

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) noexcept {
  // A request for 0 bytes takes one, because malloc(0) may return null, which would read as a
  // failure.
  void* block =
      (flags & LMEM_ZEROINIT) != 0 ? std::calloc(bytes == 0 ? 1 : bytes, 1) : std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

HLOCAL LocalFree(HLOCAL block) noexcept {
  std::free(block);
  return nullptr;
}
