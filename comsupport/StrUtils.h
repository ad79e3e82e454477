#pragma once
// The server's text conversions and comparisons. Its own text is wide (std::wstring); narrow
// text is in the ANSI code page (CP_ACP), in UTF-8, or in a code page a message declares.
//
// Wide text crosses to UTF-16 with unpaired surrogates kept, so that a wide string holding
// UTF-16 units converts as the same units would: a high and a low surrogate stored as two
// characters still form their pair, an unpaired one becomes U+FFFD in UTF-8 and "?" in a
// code page.
//
// Conversions never raise on bad text: a failed conversion gives an empty result. Only a
// length of 2^31 or more raises, as size_cast's std::overflow_error.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/wintypes.h"

namespace strUtils {

// The length meaning "up to the terminating zero".
inline constexpr std::size_t kToTerminator = static_cast<std::size_t>(-1);

// Locale-aware upper case in place (CharUpperBuffW); returns the length processed.
DWORD toUpper(wchar_t* text, DWORD length);
// Locale-aware, case-insensitive order (lstrcmpiW): negative, 0 or positive.
int compareNoCase(const wchar_t* a, const wchar_t* b);

// Turns A-Z into a-z in place, every other byte unchanged; returns the length.
std::uint32_t toLowerAscii(char* text, std::uint32_t length);
// Order under ASCII-only case folding. The narrow form compares bytes as signed values, the
// wide form characters as unsigned values. Either pointer null gives 0.
int compareNoCaseAscii(const char* a, const char* b);
int compareNoCaseAscii(const wchar_t* a, const wchar_t* b);

// Decimal numbers in base 10 as strtoll / strtoull read them: leading blanks and a sign
// allowed, stops at the first non-digit, 0 without digits, the bounds when out of range.
std::int64_t toInt64(const std::string& text);
std::uint64_t toUInt64(const std::string& text);

std::string toString(std::int64_t value);
std::string toString(std::int32_t value);
std::string toString(std::uint64_t value);
std::string toString(std::uint32_t value);
std::wstring toWString(std::int64_t value);

// ANSI text up to its first zero byte, decoded.
std::wstring toWide(const std::string& ansi);
// Bytes of a code page (CP_ACP: the ANSI code page) decoded; `length` may be kToTerminator.
std::wstring toWide(const char* bytes, UINT codePage, std::size_t length);
// As toWide; when that gives nothing (a code page the system lacks), the bytes as UTF-8.
std::wstring toWideOrUtf8(const char* bytes, UINT codePage, std::size_t length);
std::wstring utf8ToWide(const char* bytes, std::size_t length);

// Every character (embedded zeros included) in the ANSI code page; what it lacks becomes "?".
std::string toNarrow(const std::wstring& text);

std::string toUtf8(const wchar_t* text, std::size_t length);
std::string toUtf8(const std::wstring& text);
std::string toUtf8(const wchar_t* text);

}  // namespace strUtils

// A zero-terminated UTF-8 text as wide text (null gives empty text).
std::wstring utf8ToWide(const char* text);
