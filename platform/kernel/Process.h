#pragma once
// Process handles: a handle of a running process becomes signalled when the process
// ends, whether or not it is a child of this one. Reaping a child stays with whoever
// started it.

#include "platform/wintypes.h"

inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_VM_READ = 0x0010;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

// A waitable handle of the process, or null with the last error:
// ERROR_INVALID_PARAMETER when no such process runs, ERROR_ACCESS_DENIED when it may
// not be watched. Access rights are accepted and not enforced; handles are never
// inherited by started programs.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) noexcept;

// The id of the process a process handle refers to, 0 with ERROR_INVALID_HANDLE when
// it is none. The current-process pseudo handle gives the current process's id.
DWORD GetProcessId(HANDLE process) noexcept;

// Ends a process with the exit code. Only the current process can be ended (its
// pseudo handle or a handle of it): the call then does not return, and no destructor
// or exit handler runs. Any other process gives FALSE with ERROR_ACCESS_DENIED.
BOOL TerminateProcess(HANDLE process, UINT exitCode) noexcept;
