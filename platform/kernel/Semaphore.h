#pragma once
// Counting semaphores: signalled while the count is above zero; each satisfied wait
// takes one. The maximum may be anything from 1 to 0x7FFFFFFF.

#include "platform/wintypes.h"

// A new semaphore, or null with the last error set: ERROR_INVALID_PARAMETER unless
// 0 <= initialCount <= maximumCount and maximumCount > 0, ERROR_NOT_SUPPORTED for a name.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCWSTR name) noexcept;

// Adds releaseCount (at least 1) to the count and gives the count before, when
// previousCount is not null. ERROR_TOO_MANY_POSTS, with the count unchanged, when
// the maximum would be passed.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) noexcept;
