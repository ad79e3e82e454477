#pragma once
// Windows Installer's qualified components, over configured paths: a component
// (category) and a qualifier name the path of an installed file. They are kept in
// HKEY_LOCAL_MACHINE "Software\VeskPlatform\Installer\QualifiedComponents\<category>",
// one REG_SZ value per qualifier holding the path. Nothing is ever installed.

#include <string>

#include "platform/wintypes.h"

inline constexpr int INSTALLMODE_DEFAULT = 0;
inline constexpr int INSTALLMODE_EXISTING = -1;
inline constexpr int INSTALLMODE_NODETECTION = -2;

inline constexpr DWORD ERROR_UNKNOWN_COMPONENT = 1607;
inline constexpr DWORD ERROR_BAD_CONFIGURATION = 1610;
inline constexpr DWORD ERROR_INDEX_ABSENT = 1611;

// The path of the qualified component into path (pathSize characters on the way in,
// the path's length without the terminator on the way out; both may be null to ask
// for the length only): ERROR_SUCCESS, ERROR_MORE_DATA when it does not fit,
// ERROR_UNKNOWN_COMPONENT for an unknown category, ERROR_INDEX_ABSENT for an unknown
// qualifier, ERROR_BAD_CONFIGURATION for a value that is not a path, and
// ERROR_FILE_NOT_FOUND when the file is missing (every mode but
// INSTALLMODE_NODETECTION checks it).
UINT MsiProvideQualifiedComponentW(const wchar_t* category, const wchar_t* qualifier, DWORD installMode, wchar_t* path,
                                   DWORD* pathSize);

namespace installer {

// Registers (or replaces) the path of a qualified component; a Win32 error code.
LONG registerQualifiedComponent(const std::wstring& category, const std::wstring& qualifier, const std::wstring& path);

}  // namespace installer
