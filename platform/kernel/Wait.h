#pragma once
// Waiting on kernel objects (events, semaphores, mutexes, processes), timed by the
// installed clock (see Clock.h).

#include "platform/wintypes.h"

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
inline constexpr DWORD WAIT_ABANDONED = WAIT_ABANDONED_0;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Waits for one of `count` objects (waitAll FALSE) or for all of them at once
// (waitAll TRUE). Answers:
// - WAIT_OBJECT_0 + i: object i was signalled; when several are, the lowest index
//   wins and only that one is taken (an auto-reset event resets, a semaphore counts
//   down, a mutex becomes the caller's). With waitAll, WAIT_OBJECT_0 once all are
//   signalled together, and all are taken.
// - WAIT_ABANDONED_0 + i: as above, but object i is a mutex whose owner ended while
//   holding it; the caller now owns it.
// - WAIT_TIMEOUT: nothing was signalled within `milliseconds` (0: just test, INFINITE:
//   no limit).
// - WAIT_FAILED with the last error: ERROR_INVALID_PARAMETER for a null array, a
//   count of 0 or above MAXIMUM_WAIT_OBJECTS, or a handle given twice with waitAll;
//   ERROR_INVALID_HANDLE for a handle that names no waitable object.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) noexcept;

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) noexcept;
