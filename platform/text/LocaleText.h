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
