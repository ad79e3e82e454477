#pragma once
// What the programs ask of their environment: expanding "%NAME%" references, the
// system folder and the default locales. The last three are settings:
//   VESK_SYSTEM_DIRECTORY  the system folder (default: the folder of the programs,
//                          where the build places the system's MAPI library)
//   VESK_USER_LCID         the user's default locale (decimal or 0x hex; default 1033)
//   VESK_SYSTEM_LCID       the system's default locale (the same form and default)

#include "platform/wintypes.h"

using LCID = DWORD;

// Copies source into destination (size characters) with every "%NAME%" replaced by
// the environment variable NAME (looked up exactly, then ignoring case); references to
// unknown variables and a lone "%" stay as they are. Returns the characters of the
// result with its terminator; when that exceeds size nothing is copied (and a larger
// buffer is needed). 0 with ERROR_INVALID_PARAMETER without a source.
DWORD ExpandEnvironmentStringsW(const wchar_t* source, wchar_t* destination, DWORD size);

// The system folder without a trailing "/": its length when it fits size characters
// with its terminator, else the size needed with the terminator.
UINT GetSystemDirectoryW(wchar_t* buffer, UINT size);

LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();
