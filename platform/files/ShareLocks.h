#pragma once
// Share modes across processes, kept as open-file-description locks on bytes far
// beyond any real data of the file: one byte per access an open has (read, write,
// delete) and one per access it denies to the others. The locks go with the open
// file description, so they end when its descriptor is closed, also when a process
// ends without closing it.

#include "platform/wintypes.h"

namespace vesk::files {

// The kinds of access, as bits.
inline constexpr DWORD kAccessRead = 0x1;
inline constexpr DWORD kAccessWrite = 0x2;
inline constexpr DWORD kAccessDelete = 0x4;

// Takes the locks of an open with `access` that lets others have `shared` (both of the
// kinds above) on a descriptor open for reading. False with ERROR_SHARING_VIOLATION as
// the last error when another open conflicts (the descriptor then holds none of them).
bool takeShareLocks(int fd, DWORD access, DWORD shared) noexcept;

// Whether another open of the file keeps the given access from this one.
bool accessDenied(int fd, DWORD access) noexcept;

}  // namespace vesk::files
