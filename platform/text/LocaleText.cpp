#include "platform/text/LocaleText.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <cstring>
#include <memory>

#include "platform/text/Utf.h"

namespace {

struct CollatorClose {
  void operator()(UCollator* collator) const noexcept { ucol_close(collator); }
};

// A case-insensitive, accent-sensitive collator of the default locale, one per thread
// (null when ICU could not open one).
UCollator* caseInsensitiveCollator() noexcept {
  thread_local const std::unique_ptr<UCollator, CollatorClose> collator = [] {
    const char* locale = uloc_getDefault();
    if (std::strncmp(locale, "en_US_POSIX", 11) == 0) locale = "";
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCollator, CollatorClose> opened(ucol_open(locale, &status));
    if (U_FAILURE(status)) return std::unique_ptr<UCollator, CollatorClose>();
    ucol_setStrength(opened.get(), UCOL_SECONDARY);
    return opened;
  }();
  return collator.get();
}

}  // namespace

DWORD CharUpperBuffW(LPWSTR text, DWORD length) noexcept {
  if (text == nullptr) return 0;
  for (DWORD i = 0; i < length; ++i) {
    if (utf::isHighSurrogate(text[i]) && i + 1 < length && utf::isLowSurrogate(text[i + 1])) {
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
  return u_strcasecmp(a, b, U_FOLD_CASE_DEFAULT);
}
