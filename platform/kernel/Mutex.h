#pragma once
// Mutexes: owned by one thread at a time, recursively (each satisfied wait by the
// owner counts once more, each ReleaseMutex once less). When the owner ends while it
// holds the mutex, the mutex is abandoned: the next wait that takes it answers
// WAIT_ABANDONED_0 + its index and owns it from then on.
//
// A named mutex is shared by every process of the user through a lock file in the
// user's private folder (platform/TempFiles.h): the file is opened without following a
// link, must be a plain file of the user and is kept at mode 0600; the security
// attributes never widen that. Every handle of one name in a process is the same
// mutex. A process that ends while it holds the mutex abandons it as a thread does.

#include "platform/wintypes.h"

// A new mutex, owned by the caller when initialOwner is TRUE. With a name, the mutex of
// that name, made or opened (the last error is then ERROR_ALREADY_EXISTS); initialOwner
// takes it only when no one holds it. Null with the last error set: ERROR_ACCESS_DENIED
// when the lock file's name holds a link or a file of someone else.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) noexcept;

// Gives up one level of ownership; ERROR_NOT_OWNER when the caller does not own it.
BOOL ReleaseMutex(HANDLE mutex) noexcept;
