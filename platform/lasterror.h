#pragma once
// The calling thread's last Win32 error, and the mapping of errno values to it.

#include "platform/wintypes.h"

DWORD GetLastError() noexcept;
void SetLastError(DWORD code) noexcept;

// The Win32 error code that stands for a POSIX errno value (ERROR_INVALID_FUNCTION when none fits).
DWORD win32ErrorFromErrno(int error) noexcept;

// Sets the last error from errno and returns it.
DWORD setLastErrorFromErrno() noexcept;

// HRESULT_FROM_WIN32 of the current errno.
HRESULT hresultFromErrno() noexcept;
