/*
 * Runs the code page conversions by driving a CodePageDecoder or CodePageEncoder over the whole
 * text and then finishing it. The public functions first check their arguments, then replace
 * CP_ACP by the current ANSI code page, and then check the flags, whose permitted set depends on
 * the real code page. The result is built in a string and is either returned or copied to the
 * caller's buffer. The only shared state is the atomic ANSI code page.
 */
#include "platform/text/CodePages.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/lasterror.h"
#include "platform/text/CodePageCodec.h"
#include "platform/text/CodePageNames.h"
#include "platform/winerror.h"

namespace {

constexpr UINT kDefaultAnsiCodePage = 1252;

// UTF-8 is named separately because the name table leaves it out, and UTF-7 is excluded although
// the table has it. CP_ACP has no row and is refused, so resolve cannot give CP_ACP back.
bool canBeAnsi(UINT codePage) noexcept {
  return codePage == CP_UTF8 || (codePage != CP_UTF7 && codePageIconvName(codePage) != nullptr);
}

UINT ansiFromEnvironment() noexcept {
  const char* text = std::getenv("VESK_ANSI_CODE_PAGE");
  if (text == nullptr) return kDefaultAnsiCodePage;
  UINT value = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, value);
  // The whole value must be a decimal number: "1251" is taken, while "1251x", " 1251", an empty
  // value or one too large for UINT falls back to the default.
  return error == std::errc() && stop == end && canBeAnsi(value) ? value : kDefaultAnsiCodePage;
}

// The static is initialised on first use, which is when the environment is read, and C++ makes
// that initialisation thread-safe. A first call through setAnsiCodePage also reads it, then
// overwrites the value.
std::atomic<UINT>& ansiCodePage() noexcept {
  static std::atomic<UINT> value{ansiFromEnvironment()};
  return value;
}

// Has to come before tests for a particular code page, since CP_ACP may stand for UTF-8.
UINT resolve(UINT codePage) noexcept { return codePage == CP_ACP ? GetACP() : codePage; }

bool isUtfCodePage(UINT codePage) noexcept { return codePage == CP_UTF7 || codePage == CP_UTF8; }

DWORD decode(UINT codePage, std::string_view bytes, bool strict, std::u16string& out) {
  CodePageDecoder decoder(codePage, strict);
  if (!decoder.valid()) return ERROR_INVALID_PARAMETER;
  out.clear();
  // A starting size of one unit per byte; the string can still grow.
  out.reserve(bytes.size());
  if (const DWORD error = decoder.decode(bytes, out); error != ERROR_SUCCESS) return error;
  // Without finish, a sequence cut off at the end of the bytes would be dropped silently. On an
  // error out may hold part of the text, and the callers discard it.
  return decoder.finish(out);
}

DWORD encode(UINT codePage, std::u16string_view text, bool strict, LPCSTR defaultChar, BOOL* usedDefaultChar,
             std::string& out) {
  CodePageEncoder encoder(codePage, strict);
  if (!encoder.valid()) return ERROR_INVALID_PARAMETER;
  if (defaultChar != nullptr) encoder.setDefaultByte(defaultChar[0]);
  out.clear();
  out.reserve(text.size());
  DWORD error = encoder.encode(text, out);
  if (error == ERROR_SUCCESS) error = encoder.finish(out);
  // Sets TRUE but does not write FALSE, so the caller clears the flag beforehand. It is reached
  // after a failed conversion too.
  if (usedDefaultChar != nullptr && encoder.usedDefault()) *usedDefaultChar = TRUE;
  return error;
}

// Lets a caller set the last error and return 0 in one statement.
int fail(DWORD error) noexcept {
  SetLastError(error);
  return 0;
}

std::nullopt_t failNull(DWORD error) noexcept {
  SetLastError(error);
  return std::nullopt;
}

// Hands a result to a caller's buffer the Windows way: capacity 0 asks for the size.
template <class Unit>
int deliver(const std::basic_string<Unit>& result, Unit* target, int capacity) noexcept {
  // Checked before the cast, which could not represent a larger size.
  if (result.size() > static_cast<std::size_t>(INT_MAX)) return fail(ERROR_ARITHMETIC_OVERFLOW);
  const int size = static_cast<int>(result.size());
  // A size query leaves target alone, so it may be null. Otherwise the result is copied whole or
  // not at all: five units for a capacity of three write nothing and return 0. No terminator is
  // added.
  if (capacity == 0) return size;
  if (size > capacity) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::copy(result.begin(), result.end(), target);
  return size;
}

DWORD checkDecodeFlags(DWORD flags) noexcept {
  return (flags & ~MB_ERR_INVALID_CHARS) == 0 ? ERROR_SUCCESS : ERROR_INVALID_FLAGS;
}

DWORD checkEncodeFlags(UINT codePage, DWORD flags) noexcept {
  // codePage must already be resolved, or the strict flag would be refused for CP_ACP standing for
  // UTF-8.
  const DWORD allowed = codePage == CP_UTF8 ? WC_ERR_INVALID_CHARS : 0;
  return (flags & ~allowed) == 0 ? ERROR_SUCCESS : ERROR_INVALID_FLAGS;
}

}  // namespace

// Relaxed order is enough because the number stands alone and no other data is published with it.
UINT GetACP() noexcept { return ansiCodePage().load(std::memory_order_relaxed); }

bool setAnsiCodePage(UINT codePage) noexcept {
  if (!canBeAnsi(codePage)) return false;
  ansiCodePage().store(codePage, std::memory_order_relaxed);
  return true;
}

BOOL IsValidCodePage(UINT codePage) noexcept {
  // CP_ACP itself gives FALSE, as 0 has no row in the name table.
  return codePage == CP_UTF8 || codePageIconvName(codePage) != nullptr ? TRUE : FALSE;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR bytes, int byteCount, LPWSTR wide, int wideCount) noexcept {
  // A wide of null is accepted with wideCount 0. Equal pointers are refused, so a buffer cannot be
  // converted onto itself.
  if (bytes == nullptr || byteCount == 0 || byteCount < -1 || wideCount < 0 || (wideCount > 0 && wide == nullptr) ||
      static_cast<const void*>(bytes) == static_cast<const void*>(wide)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  codePage = resolve(codePage);
  if (const DWORD error = checkDecodeFlags(flags); error != ERROR_SUCCESS) return fail(error);
  // The terminator is converted with the text and counted: "abc" with -1 has length 4 and gives
  // four units in 1252.
  const std::size_t length = byteCount == -1 ? std::strlen(bytes) + 1 : static_cast<std::size_t>(byteCount);
  // The function is noexcept, so an allocation failure leaving it would end the process.
  try {
    std::u16string result;
    if (const DWORD error = decode(codePage, {bytes, length}, flags != 0, result); error != ERROR_SUCCESS) {
      return fail(error);
    }
    return deliver(result, wide, wideCount);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount, LPSTR bytes, int byteCount,
                        LPCSTR defaultChar, BOOL* usedDefaultChar) noexcept {
  if (wide == nullptr || wideCount == 0 || wideCount < -1 || byteCount < 0 || (byteCount > 0 && bytes == nullptr) ||
      static_cast<const void*>(bytes) == static_cast<const void*>(wide)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  codePage = resolve(codePage);
  // Tested after resolve, so it also holds for CP_ACP when the ANSI code page is UTF-8.
  if (isUtfCodePage(codePage) && (defaultChar != nullptr || usedDefaultChar != nullptr)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (const DWORD error = checkEncodeFlags(codePage, flags); error != ERROR_SUCCESS) return fail(error);
  const std::size_t length =
      wideCount == -1 ? std::char_traits<char16_t>::length(wide) + 1 : static_cast<std::size_t>(wideCount);
  // Cleared after the checks, so a call refused above leaves the caller's value as it was.
  if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
  try {
    std::string result;
    if (const DWORD error = encode(codePage, {wide, length}, flags != 0, defaultChar, usedDefaultChar, result);
        error != ERROR_SUCCESS) {
      return fail(error);
    }
    return deliver(result, bytes, byteCount);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

// Unlike MultiByteToWideChar, this does not refuse empty input or limit the result to INT_MAX, and
// std::bad_alloc reaches the caller.
std::optional<std::u16string> codePageToUtf16(UINT codePage, std::string_view bytes, DWORD flags) {
  codePage = resolve(codePage);
  if (const DWORD error = checkDecodeFlags(flags); error != ERROR_SUCCESS) return failNull(error);
  std::u16string result;
  if (const DWORD error = decode(codePage, bytes, flags != 0, result); error != ERROR_SUCCESS) {
    return failNull(error);
  }
  return result;
}

std::optional<std::string> utf16ToCodePage(UINT codePage, std::u16string_view text, DWORD flags) {
  codePage = resolve(codePage);
  if (const DWORD error = checkEncodeFlags(codePage, flags); error != ERROR_SUCCESS) return failNull(error);
  std::string result;
  // With no default byte given, the encoder keeps its own "?" for missing characters, and their
  // replacement is not reported.
  if (const DWORD error = encode(codePage, text, flags != 0, nullptr, nullptr, result); error != ERROR_SUCCESS) {
    return failNull(error);
  }
  return result;
}
