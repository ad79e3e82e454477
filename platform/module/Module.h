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

// The path of a module as GetModuleFileNameA gives it, in wide characters.
DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size);

// The module that holds an address (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, the
// address passed as name), the executable (a null name), or the loaded module of that
// name (see GetModuleHandleW). A module found by name gets one more reference, to be
// given back with FreeLibrary, unless GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT is
// set; GET_MODULE_HANDLE_EX_FLAG_PIN keeps it loaded for good. The executable and
// modules found by address are never counted.
BOOL GetModuleHandleExW(DWORD flags, const wchar_t* name, HMODULE* module);

// A module already loaded into the process: a name with a "/" is compared with the
// whole path it was loaded from, any other name with the path's last component,
// ignoring case ("OLMAPI32.DLL" finds /opt/x/olmapi32.dll). Nothing is loaded and no
// reference is taken; null with ERROR_MOD_NOT_FOUND when no module has that name. A
// null name gives the executable.
HMODULE GetModuleHandleW(const wchar_t* name);

// Loading and binding shared objects (dlopen). A name with a "/" is loaded from that
// path as it stands, whatever it ends in; a plain file name is looked for in the DLL
// directory (SetDllDirectoryW), then in the executable's folder. The handle is the
// module's address, as the other functions here take it; each load is counted and
// given back by one FreeLibrary. Failures: ERROR_MOD_NOT_FOUND when no file is there,
// ERROR_BAD_EXE_FORMAT when the file cannot be loaded. The names of the libraries built
// into the platform (BuiltinLibraries.h) give those, without a file.
HMODULE LoadLibraryW(const wchar_t* name);
// Flags are not supported: anything but 0 gives ERROR_INVALID_PARAMETER.
HMODULE LoadLibraryExW(const wchar_t* name, HANDLE file, DWORD flags);
BOOL FreeLibrary(HMODULE module);

using FARPROC = void (*)();
// The address of an exported function or variable: null with ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, const char* name);

// The folder searched first for plain file names; null (or "") restores the default
// search. Process-wide.
BOOL SetDllDirectoryW(const wchar_t* path);
// The folder set by SetDllDirectoryW, as GetSystemDirectoryW gives its results.
DWORD GetDllDirectoryW(DWORD size, wchar_t* buffer);

inline constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
inline constexpr UINT SEM_NOGPFAULTERRORBOX = 0x0002;
inline constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;
// The process's error mode, kept and given back (no dialogs exist here); returns the
// mode before the call.
UINT SetErrorMode(UINT mode);
