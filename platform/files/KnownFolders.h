#pragma once
// The user's known folders and path building in fixed buffers. The roaming and the
// local application-data folders are both the user's data home ($XDG_DATA_HOME, else
// ~/.local/share); the common program files folder is the setting VESK_COMMON_FILES
// (an absolute path), else "Common Files" in the data home.

#include "platform/wintypes.h"

inline constexpr DWORD MAX_PATH = 260;

inline constexpr int CSIDL_APPDATA = 0x001A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002B;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;

// Fills path (MAX_PATH characters) with the folder, without a trailing separator.
// S_OK; S_FALSE when the folder does not exist (and CSIDL_FLAG_CREATE was not given);
// E_INVALIDARG for another folder; the creation error as an HRESULT.
HRESULT SHGetFolderPathW(void* window, int folder, HANDLE token, DWORD flags, wchar_t* path) noexcept;

// Appends more to path (a buffer of MAX_PATH characters) with one "/" between them;
// FALSE, leaving path unchanged, when the result would not fit (259 characters and
// the terminator).
BOOL PathAppendW(wchar_t* path, const wchar_t* more) noexcept;
