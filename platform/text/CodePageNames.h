#pragma once
// Names under which glibc iconv knows the Windows code pages the system converts.
//
// codePageIconvName gives the converter of a code page for the Windows conversion
// substitutes (MultiByteToWideChar, WideCharToMultiByte). 65001 is not listed: UTF-8 is
// converted by the program's own codec. 1200 and 1201 are not listed either: like
// Windows, the substitutes do not take them.
//
// glibcCharsetName turns a charset name as other iconv implementations spell it into the
// spelling glibc accepts ("UCS-2-INTERNAL" becomes "UTF-16LE", "MACICELAND" "MAC-IS", ...);
// names without such an alias come back unchanged.

#include "platform/wintypes.h"

// The glibc iconv name of a code page, or null when the substitutes do not convert it.
const char* codePageIconvName(UINT codePage) noexcept;

// The glibc spelling of an iconv charset name (compared ignoring ASCII case). Null stays null.
const char* glibcCharsetName(const char* name) noexcept;
