#pragma once
// Named mutexes, shared by every process of the user: CreateMutexW with a name hands
// out handles of these (see Mutex.h).

#include <memory>
#include <optional>
#include <string>

#include "platform/kernel/detail/KernelObject.h"

#include "platform/wintypes.h"

namespace vesk::kernel::detail {

// The lock file's name in the private folder for a mutex name: "mutex." followed by the
// name with every character other than an ASCII letter, digit, "_", "-" or "." written
// as "%XX" of its UTF-8 bytes, so that "Global\x" and "x" stay two mutexes.
std::string namedMutexFileName(const std::wstring& name);

// A handle of the named mutex, made or opened; the last error is ERROR_ALREADY_EXISTS
// when the mutex existed in this process or another (0 otherwise). Null with the last
// error when the lock file cannot be used.
HANDLE createNamedMutex(BOOL initialOwner, const std::wstring& name) noexcept;

// Requires kernelLock(). Nothing when `object` is no named mutex; else whether one
// level of ownership was given up (false with ERROR_NOT_OWNER). The hold of the thread
// on the mutex moves to `released`, to be dropped after kernelLock() is left.
std::optional<bool> releaseIfNamedMutexLocked(KernelObject& object, ThreadRecord& thread,
                                              std::shared_ptr<KernelObject>& released) noexcept;

}  // namespace vesk::kernel::detail
