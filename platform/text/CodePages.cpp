#include "platform/text/CodePages.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/lasterror.h"
#include "platform/text/CodePageNames.h"
#include "platform/text/Iconv.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

static_assert(std::endian::native == std::endian::little, "UTF-16LE is read straight into char16_t");

namespace {

constexpr UINT kDefaultAnsiCodePage = 1252;

bool canBeAnsi(UINT codePage) noexcept {
  return codePage == CP_UTF8 || (codePage != CP_UTF7 && codePageIconvName(codePage) != nullptr);
}

UINT ansiFromEnvironment() noexcept {
  const char* text = std::getenv("VESK_ANSI_CODE_PAGE");
  if (text == nullptr) return kDefaultAnsiCodePage;
  UINT value = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, value);
  return error == std::errc() && stop == end && canBeAnsi(value) ? value : kDefaultAnsiCodePage;
}

std::atomic<UINT>& ansiCodePage() noexcept {
  static std::atomic<UINT> value{ansiFromEnvironment()};
  return value;
}

UINT resolve(UINT codePage) noexcept { return codePage == CP_ACP ? GetACP() : codePage; }

bool isUtfCodePage(UINT codePage) noexcept { return codePage == CP_UTF7 || codePage == CP_UTF8; }

// The bytes that Windows' 1252 maps to the C1 control of the same value and glibc refuses.
bool isWindows1252Control(unsigned value) noexcept {
  return value == 0x81 || value == 0x8D || value == 0x8F || value == 0x90 || value == 0x9D;
}

bool hasUnpairedSurrogate(std::u16string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (utf::isHighSurrogate(text[i]) && i + 1 < text.size() && utf::isLowSurrogate(text[i + 1])) {
      ++i;
    } else if (utf::isSurrogate(text[i])) {
      return true;
    }
  }
  return false;
}

constexpr std::size_t kChunkBytes = 4096;

// Runs one converter call into a chunk and appends what it produced to `out`.
template <class String>
int convertAppending(IconvConverter& converter, const char** in, std::size_t* inLeft, String& out) {
  using Unit = typename String::value_type;
  alignas(Unit) char chunk[kChunkBytes];
  char* next = chunk;
  std::size_t room = sizeof chunk;
  const int error = converter.convert(in, inLeft, &next, &room);
  const std::size_t produced = (sizeof chunk - room) / sizeof(Unit);
  const std::size_t start = out.size();
  out.resize(start + produced);
  std::memcpy(out.data() + start, chunk, produced * sizeof(Unit));
  return error;
}

DWORD decode(UINT codePage, std::string_view bytes, bool strict, std::u16string& out) {
  if (codePage == CP_UTF8) {
    if (strict && !utf::isValidUtf8(bytes)) return ERROR_NO_UNICODE_TRANSLATION;
    out = utf::utf8ToUtf16(bytes);
    return ERROR_SUCCESS;
  }
  const char* name = codePageIconvName(codePage);
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  IconvConverter converter("UTF-16LE", name);
  if (!converter.valid()) return ERROR_INVALID_PARAMETER;

  out.clear();
  out.reserve(bytes.size());
  const char* in = bytes.data();
  std::size_t inLeft = bytes.size();
  while (inLeft > 0) {
    const int error = convertAppending(converter, &in, &inLeft, out);
    if (error == 0 || error == E2BIG) continue;
    if (error != EILSEQ && error != EINVAL) return ERROR_NO_UNICODE_TRANSLATION;
    // An undefined byte or a sequence cut off by the end: one replacement for its first byte.
    const auto byte = static_cast<unsigned char>(*in);
    if (codePage == 1252 && isWindows1252Control(byte)) {
      out.push_back(static_cast<char16_t>(byte));
    } else if (strict) {
      return ERROR_NO_UNICODE_TRANSLATION;
    } else {
      out.push_back(static_cast<char16_t>(utf::kReplacement));
    }
    ++in;
    --inLeft;
  }
  convertAppending(converter, nullptr, nullptr, out);
  return ERROR_SUCCESS;
}

DWORD encode(UINT codePage, std::u16string_view text, bool strict, LPCSTR defaultChar, BOOL* usedDefaultChar,
             std::string& out) {
  if (codePage == CP_UTF8) {
    if (strict && hasUnpairedSurrogate(text)) return ERROR_NO_UNICODE_TRANSLATION;
    out = utf::utf16ToUtf8(text);
    return ERROR_SUCCESS;
  }
  const char* name = codePageIconvName(codePage);
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  IconvConverter converter(name, "UTF-16LE");
  if (!converter.valid()) return ERROR_INVALID_PARAMETER;

  out.clear();
  out.reserve(text.size());
  const char* const begin = reinterpret_cast<const char*>(text.data());
  const char* in = begin;
  std::size_t inLeft = text.size() * sizeof(char16_t);
  while (inLeft > 0) {
    const int error = convertAppending(converter, &in, &inLeft, out);
    if (error == 0 || error == E2BIG) continue;
    if (error != EILSEQ && error != EINVAL) return ERROR_NO_UNICODE_TRANSLATION;
    // A character the code page lacks, or an unpaired surrogate: one default character.
    const std::size_t at = static_cast<std::size_t>(in - begin) / sizeof(char16_t);
    const char16_t unit = text[at];
    const bool pair = utf::isHighSurrogate(unit) && at + 1 < text.size() && utf::isLowSurrogate(text[at + 1]);
    const std::size_t skipped = (pair ? 2 : 1) * sizeof(char16_t);
    if (codePage == 1252 && isWindows1252Control(unit)) {
      out.push_back(static_cast<char>(unit));
    } else {
      if (usedDefaultChar != nullptr) *usedDefaultChar = TRUE;
      if (defaultChar != nullptr) {
        out.push_back(defaultChar[0]);
      } else {
        // Through the converter, so that the "?" is in the code page's own bytes and shift state.
        static constexpr char16_t kQuestionMark[] = u"?";
        const char* mark = reinterpret_cast<const char*>(kQuestionMark);
        std::size_t markLeft = sizeof(char16_t);
        if (convertAppending(converter, &mark, &markLeft, out) != 0) out.push_back('?');
      }
    }
    in += std::min(skipped, inLeft);
    inLeft -= std::min(skipped, inLeft);
  }
  convertAppending(converter, nullptr, nullptr, out);
  return ERROR_SUCCESS;
}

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
  if (result.size() > static_cast<std::size_t>(INT_MAX)) return fail(ERROR_ARITHMETIC_OVERFLOW);
  const int size = static_cast<int>(result.size());
  if (capacity == 0) return size;
  if (size > capacity) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::copy(result.begin(), result.end(), target);
  return size;
}

DWORD checkDecodeFlags(DWORD flags) noexcept {
  return (flags & ~MB_ERR_INVALID_CHARS) == 0 ? ERROR_SUCCESS : ERROR_INVALID_FLAGS;
}

DWORD checkEncodeFlags(UINT codePage, DWORD flags) noexcept {
  const DWORD allowed = codePage == CP_UTF8 ? WC_ERR_INVALID_CHARS : 0;
  return (flags & ~allowed) == 0 ? ERROR_SUCCESS : ERROR_INVALID_FLAGS;
}

}  // namespace

UINT GetACP() noexcept { return ansiCodePage().load(std::memory_order_relaxed); }

bool setAnsiCodePage(UINT codePage) noexcept {
  if (!canBeAnsi(codePage)) return false;
  ansiCodePage().store(codePage, std::memory_order_relaxed);
  return true;
}

BOOL IsValidCodePage(UINT codePage) noexcept {
  return codePage == CP_UTF8 || codePageIconvName(codePage) != nullptr ? TRUE : FALSE;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR bytes, int byteCount, LPWSTR wide, int wideCount) noexcept {
  if (bytes == nullptr || byteCount == 0 || byteCount < -1 || wideCount < 0 || (wideCount > 0 && wide == nullptr) ||
      static_cast<const void*>(bytes) == static_cast<const void*>(wide)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  codePage = resolve(codePage);
  if (const DWORD error = checkDecodeFlags(flags); error != ERROR_SUCCESS) return fail(error);
  const std::size_t length = byteCount == -1 ? std::strlen(bytes) + 1 : static_cast<std::size_t>(byteCount);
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
  if (isUtfCodePage(codePage) && (defaultChar != nullptr || usedDefaultChar != nullptr)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (const DWORD error = checkEncodeFlags(codePage, flags); error != ERROR_SUCCESS) return fail(error);
  const std::size_t length =
      wideCount == -1 ? std::char_traits<char16_t>::length(wide) + 1 : static_cast<std::size_t>(wideCount);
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
  if (const DWORD error = encode(codePage, text, flags != 0, nullptr, nullptr, result); error != ERROR_SUCCESS) {
    return failNull(error);
  }
  return result;
}
