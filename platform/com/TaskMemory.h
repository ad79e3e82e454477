#pragma once
// COM task memory: the allocator of every block handed to a client through an interface.

#include <cstddef>

#include "platform/wintypes.h"

void* CoTaskMemAlloc(SIZE_T size) noexcept;
void* CoTaskMemRealloc(void* block, SIZE_T size) noexcept;
void CoTaskMemFree(void* block) noexcept;
