#pragma once
// Locale-aware upper case and comparison of text meant for people, over ICU. The order is
// that of the process's default locale as ICU reads it from the environment; the POSIX
// locale ("C"), whose ICU order sorts by code point, uses the root order instead.

#include "platform/wintypes.h"

// Upper-cases `length` units in place with the locale-independent simple case mapping, a
// surrogate pair as one character; a character whose upper case would change the number of
// units stays as it is. Returns the number of units processed (0 for a null text).
DWORD CharUpperBuffW(LPWSTR text, DWORD length) noexcept;

// Compares two zero-terminated texts ignoring case (accents still count): negative, 0 or
// positive. A null text orders before any other text, two null texts are equal.
int lstrcmpiW(LPCWSTR a, LPCWSTR b) noexcept;

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr DWORD NORM_IGNORECASE = 0x00000001;
inline constexpr int CSTR_LESS_THAN = 1;
inline constexpr int CSTR_EQUAL = 2;
inline constexpr int CSTR_GREATER_THAN = 3;

// Compares two texts in the order lstrcmpiW uses (ICU's, not the Windows word sort):
// CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN. A count of -1 reads up to the
// terminating zero. NORM_IGNORECASE ignores case; without it case counts after the
// letters and accents. The locale is the process's whatever LCID is given. Returns 0
// and sets the last error for a null text (ERROR_INVALID_PARAMETER), another flag
// (ERROR_INVALID_FLAGS) or when ICU has no collator.
int CompareStringW(LCID locale, DWORD flags, LPCWSTR a, int countA, LPCWSTR b, int countB) noexcept;
// The same on text of the ANSI code page, decoded first (undefined bytes become U+FFFD).
int CompareStringA(LCID locale, DWORD flags, LPCSTR a, int countA, LPCSTR b, int countB) noexcept;
