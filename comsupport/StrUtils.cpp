/*
 * Converts between wide text and code pages, UTF-8 or decimal numbers, and folds or compares text
 * with or without the locale. Decoding calls meet in decode, which measures the input, turns the
 * bytes into UTF-16 and then widens the units. The other way, toUnits first makes the UTF-16 that
 * the platform calls and the encoders take. The functions share no state, and kToTerminator is
 * understood only where a length goes through lengthOf.
 */
#include "comsupport/StrUtils.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/SizeCast.h"
#include "platform/text/CodePages.h"
#include "platform/text/LocaleText.h"
#include "platform/text/Utf.h"

namespace strUtils {
namespace {

using utf::Surrogates;

std::u16string toUnits(std::wstring_view text) { return utf::wideToUtf16(text, Surrogates::Keep); }

template <class Char>
std::size_t lengthOf(const Char* text, std::size_t length) {
  if (length != kToTerminator) return length;
  return std::char_traits<Char>::length(text);
}

// Decodes `length` bytes (kToTerminator: up to the zero) of a code page; empty when the
// code page cannot decode them.
std::wstring decode(const char* bytes, UINT codePage, std::size_t length) {
  if (bytes == nullptr) return {};
  // An explicit length is checked before a byte is read, so 2^31 raises at once; with
  // kToTerminator the bytes are scanned first.
  const std::int32_t count = size_cast<std::int32_t>(lengthOf(bytes, length));
  if (count < 1) return {};
  const auto units = codePageToUtf16(codePage, std::string_view(bytes, static_cast<std::size_t>(count)));
  if (!units) return {};
  return utf::utf16ToWide(*units, Surrogates::Keep);
}

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Characters as the comparison orders them: bytes signed, wide characters unsigned.
std::int64_t codeOf(char c) { return static_cast<signed char>(c); }
// Byte E9 counts as -23 in the narrow form and sorts before 'a' (97); as a wide character it is
// 233 and sorts after it.
std::int64_t codeOf(wchar_t c) { return static_cast<std::uint32_t>(c); }

template <class Char>
std::int64_t foldedCodeOf(Char c) {
  const std::int64_t code = codeOf(c);
  return code >= 'A' && code <= 'Z' ? code - 'A' + 'a' : code;
}

// Wide codes span 32 unsigned bits, so a difference may not fit an int: 0 - 4294967295 is held at
// INT_MIN, where a plain cast would give 1 and turn the order round.
int clampToInt(std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX)); }

template <class Char>
int compareFolded(const Char* a, const Char* b) {
  if (a == nullptr || b == nullptr) return 0;
  for (; *a != Char{} && *b != Char{}; ++a, ++b) {
    if (foldedCodeOf(*a) != foldedCodeOf(*b)) return clampToInt(foldedCodeOf(*a) - foldedCodeOf(*b));
  }
  // At least one side is at its terminator here: "ab" against "abc" gives 0 - 99 = -99. A narrow
  // byte of 80-FF is negative and so orders before the terminator.
  return clampToInt(codeOf(*a) - codeOf(*b));
}

}  // namespace

DWORD toUpper(wchar_t* text, DWORD length) {
  if (text == nullptr) return 0;
  std::u16string units = toUnits(std::wstring_view(text, length));
  CharUpperBuffW(units.data(), size_cast<DWORD>(units.size()));
  const std::wstring upper = utf::utf16ToWide(units, Surrogates::Keep);
  // The converted text can be shorter than the buffer, since a surrogate pair held in two
  // characters becomes one; the smaller count keeps the copy inside both.
  std::copy_n(upper.begin(), std::min<std::size_t>(upper.size(), length), text);
  return length;
}

int compareNoCase(const wchar_t* a, const wchar_t* b) {
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);  // null orders first
  return lstrcmpiW(toUnits(a).c_str(), toUnits(b).c_str());
}

std::uint32_t toLowerAscii(char* text, std::uint32_t length) {
  if (text != nullptr) std::transform(text, text + length, text, [](char c) { return foldAscii(c); });
  return length;
}

int compareNoCaseAscii(const char* a, const char* b) { return compareFolded(a, b); }

int compareNoCaseAscii(const wchar_t* a, const wchar_t* b) { return compareFolded(a, b); }

std::int64_t toInt64(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

std::uint64_t toUInt64(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

std::string toString(std::int64_t value) { return std::to_string(value); }
std::string toString(std::int32_t value) { return std::to_string(value); }
std::string toString(std::uint64_t value) { return std::to_string(value); }
std::string toString(std::uint32_t value) { return std::to_string(value); }
std::wstring toWString(std::int64_t value) { return std::to_wstring(value); }

std::wstring toWide(const std::string& ansi) { return decode(ansi.c_str(), CP_ACP, kToTerminator); }

std::wstring toWide(const char* bytes, UINT codePage, std::size_t length) { return decode(bytes, codePage, length); }

std::wstring toWideOrUtf8(const char* bytes, UINT codePage, std::size_t length) {
  std::wstring result = decode(bytes, codePage, length);
  return result.empty() ? decode(bytes, CP_UTF8, length) : result;
}

std::wstring utf8ToWide(const char* bytes, std::size_t length) { return decode(bytes, CP_UTF8, length); }

std::string toNarrow(const std::wstring& text) {
  const std::u16string units = toUnits(text);
  // Called for its exception alone: 2147483647 units plus the terminator make 2^31, which raises
  // here.
  size_cast<std::int32_t>(units.size() + 1);  // the length the conversion counts, terminator included
  return utf16ToCodePage(CP_ACP, units).value_or(std::string());
}

std::string toUtf8(const wchar_t* text, std::size_t length) {
  if (text == nullptr) return {};
  const std::int32_t count = size_cast<std::int32_t>(lengthOf(text, length));
  if (count < 1) return {};
  return utf::utf16ToUtf8(toUnits(std::wstring_view(text, static_cast<std::size_t>(count))));
}

std::string toUtf8(const std::wstring& text) { return toUtf8(text.data(), text.size()); }

std::string toUtf8(const wchar_t* text) { return toUtf8(text, kToTerminator); }

}  // namespace strUtils

std::wstring utf8ToWide(const char* text) { return strUtils::utf8ToWide(text, strUtils::kToTerminator); }
