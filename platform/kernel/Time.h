#pragma once
// Sleeping and tick counts, measured by the installed clock (see Clock.h).

#include "platform/wintypes.h"

// Milliseconds since an arbitrary start, wrapping at 2^32 (about 49.7 days): compare
// two ticks only by unsigned 32-bit subtraction.
DWORD GetTickCount() noexcept;
ULONGLONG GetTickCount64() noexcept;

// Blocks for the given milliseconds; 0 yields the processor, INFINITE never returns.
void Sleep(DWORD milliseconds) noexcept;
