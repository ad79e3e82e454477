/*
 * Upper-cases and compares UTF-16 text through ICU. CompareStringA decodes both texts and hands
 * them to CompareStringW, which shares its case-insensitive collator with lstrcmpiW, so their
 * answers agree. Collators are opened on first use and kept per thread; a later change of the
 * default locale does not reach a thread that already has its collator. The CompareString pair
 * fails with 0 and the last error, while lstrcmpiW has no failure value and falls back to case
 * folding.
 */
#include "platform/text/LocaleText.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/lasterror.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

struct CollatorClose {
  void operator()(UCollator* collator) const noexcept { ucol_close(collator); }
};

// A collator of the default locale at the given strength, one per thread and strength
// (null when ICU could not open one).
std::unique_ptr<UCollator, CollatorClose> openCollator(UCollationStrength strength) noexcept {
  const char* locale = uloc_getDefault();
  // The comparison covers 11 characters, the whole of en_US_POSIX, so an identifier with something
  // after it matches too. The empty name is ICU's root locale.
  if (std::strncmp(locale, "en_US_POSIX", 11) == 0) locale = "";
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCollator, CollatorClose> opened(ucol_open(locale, &status));
  if (U_FAILURE(status)) return std::unique_ptr<UCollator, CollatorClose>();
  ucol_setStrength(opened.get(), strength);
  return opened;
}

// Case-insensitive, accent-sensitive.
UCollator* caseInsensitiveCollator() noexcept {
  // Opened at the thread's first call. A failed open is kept as null and not tried again in that
  // thread.
  thread_local const std::unique_ptr<UCollator, CollatorClose> collator = openCollator(UCOL_SECONDARY);
  return collator.get();
}

// Case- and accent-sensitive.
UCollator* caseSensitiveCollator() noexcept {
  thread_local const std::unique_ptr<UCollator, CollatorClose> collator = openCollator(UCOL_TERTIARY);
  return collator.get();
}

int compareFailed(DWORD error) noexcept {
  SetLastError(error);
  return 0;
}

}  // namespace

DWORD CharUpperBuffW(LPWSTR text, DWORD length) noexcept {
  if (text == nullptr) return 0;
  for (DWORD i = 0; i < length; ++i) {
    if (utf::isHighSurrogate(text[i]) && i + 1 < length && utf::isLowSurrogate(text[i + 1])) {
      // U+10428 arrives as D801 DC28, becomes U+10400 and goes back as D801 DC00. The extra step
      // of i keeps the low half from being looked at alone.
      const UChar32 c = U16_GET_SUPPLEMENTARY(text[i], text[i + 1]);
      const UChar32 upper = u_toupper(c);
      if (upper > 0xFFFF) {
        text[i] = U16_LEAD(upper);
        text[i + 1] = U16_TRAIL(upper);
      }
      ++i;
    } else {
      const UChar32 upper = u_toupper(text[i]);
      if (upper <= 0xFFFF) text[i] = static_cast<char16_t>(upper);
    }
  }
  return length;
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) noexcept {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  if (UCollator* collator = caseInsensitiveCollator()) {
    return static_cast<int>(ucol_strcoll(collator, a, -1, b, -1));
  }
  // Reached without a collator: folded code units decide, so U+00E9 comes after f here.
  return u_strcasecmp(a, b, U_FOLD_CASE_DEFAULT);
}

int CompareStringW(LCID, DWORD flags, LPCWSTR a, int countA, LPCWSTR b, int countB) noexcept {
  if (a == nullptr || b == nullptr || countA < -1 || countB < -1) return compareFailed(ERROR_INVALID_PARAMETER);
  if ((flags & ~NORM_IGNORECASE) != 0) return compareFailed(ERROR_INVALID_FLAGS);
  UCollator* collator = (flags & NORM_IGNORECASE) != 0 ? caseInsensitiveCollator() : caseSensitiveCollator();
  if (collator == nullptr) return compareFailed(ERROR_NOT_SUPPORTED);
  switch (ucol_strcoll(collator, a, countA, b, countB)) {
    case UCOL_LESS: return CSTR_LESS_THAN;
    case UCOL_EQUAL: return CSTR_EQUAL;
    default: return CSTR_GREATER_THAN;
  }
}

int CompareStringA(LCID locale, DWORD flags, LPCSTR a, int countA, LPCSTR b, int countB) noexcept {
  if (a == nullptr || b == nullptr || countA < -1 || countB < -1) return compareFailed(ERROR_INVALID_PARAMETER);
  // The function is noexcept, so an allocation failure while decoding must be caught here or it
  // would end the program.
  try {
    const std::string_view bytesA = countA < 0 ? std::string_view(a) : std::string_view(a, countA);
    const std::string_view bytesB = countB < 0 ? std::string_view(b) : std::string_view(b, countB);
    const std::optional<std::u16string> wideA = codePageToUtf16(CP_ACP, bytesA);
    const std::optional<std::u16string> wideB = codePageToUtf16(CP_ACP, bytesB);
    // The decoder has already set the last error.
    if (!wideA || !wideB) return 0;
    // Explicit sizes, not -1, so a zero inside a counted text does not cut it short.
    return CompareStringW(locale, flags, wideA->data(), static_cast<int>(wideA->size()), wideB->data(),
                          static_cast<int>(wideB->size()));
  } catch (const std::bad_alloc&) {
    return compareFailed(ERROR_NOT_ENOUGH_MEMORY);
  }
}
