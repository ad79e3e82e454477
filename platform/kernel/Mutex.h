#pragma once
// Mutexes: owned by one thread at a time, recursively (each satisfied wait by the
// owner counts once more, each ReleaseMutex once less). When the owner ends while it
// holds the mutex, the mutex is abandoned: the next wait that takes it answers
// WAIT_ABANDONED_0 + its index and owns it from then on. Only unnamed mutexes exist
// in this process-local layer.

#include "platform/wintypes.h"

// A new mutex, owned by the caller when initialOwner is TRUE; null with the last
// error set (ERROR_NOT_SUPPORTED for a name).
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) noexcept;

// Gives up one level of ownership; ERROR_NOT_OWNER when the caller does not own it.
BOOL ReleaseMutex(HANDLE mutex) noexcept;
