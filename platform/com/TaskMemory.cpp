/*
 * Task memory is the C heap, with a size of zero raised to one byte so that realloc never acts as
 * a free.
 */
#include "platform/com/TaskMemory.h"

#include <cstdlib>

void* CoTaskMemAlloc(SIZE_T size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void* CoTaskMemRealloc(void* block, SIZE_T size) noexcept { return std::realloc(block, size == 0 ? 1 : size); }

void CoTaskMemFree(void* block) noexcept { std::free(block); }
