#pragma once
// Events: manual-reset events stay signalled until reset and release every waiter;
// auto-reset events release one waiter and reset themselves. Only unnamed events
// exist in this process-local layer.

#include "platform/wintypes.h"

// A new event, or null with the last error set (ERROR_NOT_SUPPORTED for a name).
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) noexcept;

BOOL SetEvent(HANDLE event) noexcept;
BOOL ResetEvent(HANDLE event) noexcept;
