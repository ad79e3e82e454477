#pragma once
// Modules: the running executable and the shared objects loaded into the process.
// A module handle is the address where its object is mapped.

#include "platform/wintypes.h"

using HMODULE = void*;

inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x1;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

// The path of a module (the executable for a null module), truncated to the buffer:
// the characters copied without the terminator, or size with the last error
// ERROR_INSUFFICIENT_BUFFER when the path did not fit; 0 on failure.
DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size);

// The module that holds an address (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, the
// address passed as name) or, with a null name, the executable. Named look-ups are
// not supported (ERROR_MOD_NOT_FOUND). Handles are never counted, so every flag
// combination leaves nothing to free.
BOOL GetModuleHandleExW(DWORD flags, const wchar_t* name, HMODULE* module);
