#pragma once
// Kernel object handles. Every object (event, semaphore, mutex, process) is reached
// through a handle from the process's handle table; the object lives while a handle
// or a wait refers to it. Stale and foreign handle values are refused with
// ERROR_INVALID_HANDLE rather than followed.

#include <cstdint>

#include "platform/wintypes.h"

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

// Closes a handle; FALSE with ERROR_INVALID_HANDLE when it names no object.
// The current-process pseudo handle is accepted and left alone.
BOOL CloseHandle(HANDLE handle) noexcept;

// The pseudo handle of the current process (never needs closing).
HANDLE GetCurrentProcess() noexcept;

// A second handle to the same object. Both process arguments must be the current
// process (its pseudo handle): handles do not travel between processes. Duplicating
// the pseudo handle itself gives a real, waitable handle of the current process.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options) noexcept;

// Owns one handle and closes it at the end of its life. Null and INVALID_HANDLE_VALUE
// mean "no handle".
class UniqueHandle {
 public:
  UniqueHandle() noexcept = default;
  explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept;
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

  // Gives up ownership without closing.
  HANDLE release() noexcept;
  // Closes the current handle (if any) and takes `handle`.
  void reset(HANDLE handle = nullptr) noexcept;

 private:
  HANDLE handle_ = nullptr;
};
