#pragma once
// The Windows code-page conversions, over glibc iconv, with WCHAR as char16_t (UTF-16).
//
// The "ANSI" code page (CP_ACP, GetACP) is a setting: the environment variable
// VESK_ANSI_CODE_PAGE when it names a code page these functions convert (read once),
// otherwise 1252; setAnsiCodePage replaces it for the rest of the process.
//
// As on Windows: bytes a code page does not define decode to U+FFFD (or fail with
// MB_ERR_INVALID_CHARS); characters a code page lacks encode to its default character "?"
// (no best-fit mapping); UTF-8 (65001) uses the program's own codec, which turns unpaired
// surrogates into U+FFFD (or fails with WC_ERR_INVALID_CHARS); 1200 and 1201 are refused.
// Code page 1252 keeps the Windows mapping of 0x81, 0x8D, 0x8F, 0x90 and 0x9D to the
// control characters of the same value, and 932 that of 0x80 to U+0080 and of 0xA0 and
// 0xFD to 0xFF to U+F8F0 to U+F8F3, which glibc's converters refuse; the look-alikes that
// glibc writes for characters the Windows tables lack (932's backslash for U+00A5, say)
// become the default character. Ill-formed UTF-8 gives one U+FFFD per maximal ill-formed
// subpart.
//
// Failures return 0 and set the last error: ERROR_INVALID_PARAMETER (bad arguments or a code
// page not converted), ERROR_INVALID_FLAGS, ERROR_INSUFFICIENT_BUFFER,
// ERROR_NO_UNICODE_TRANSLATION (strict conversion met invalid input),
// ERROR_ARITHMETIC_OVERFLOW (a result longer than an int counts), ERROR_NOT_ENOUGH_MEMORY.

#include <optional>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF7 = 65000;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;  // CP_UTF8 only

UINT GetACP() noexcept;

// Makes `codePage` the ANSI code page; false (and no change) when it cannot be one.
bool setAnsiCodePage(UINT codePage) noexcept;

BOOL IsValidCodePage(UINT codePage) noexcept;

// byteCount −1: up to and including the terminating zero. wideCount 0: returns the size needed.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR bytes, int byteCount, LPWSTR wide, int wideCount) noexcept;

// wideCount −1: up to and including the terminating zero. byteCount 0: returns the size needed.
// defaultChar (its first byte) replaces what the code page lacks; usedDefaultChar reports it.
// Both must be null for CP_UTF7 and CP_UTF8.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount, LPSTR bytes, int byteCount,
                        LPCSTR defaultChar, BOOL* usedDefaultChar) noexcept;

// The same conversions on whole strings: null on failure, with the last error set as above.
std::optional<std::u16string> codePageToUtf16(UINT codePage, std::string_view bytes, DWORD flags = 0);
std::optional<std::string> utf16ToCodePage(UINT codePage, std::u16string_view text, DWORD flags = 0);
