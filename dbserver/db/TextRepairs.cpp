/*
 * ANSI text goes through UTF-16 on its way to UTF-8, and the surrogate repair is one forward pass
 * over the units.
 */
#include "dbserver/db/TextRepairs.h"

#include <cstring>

#include "common/SizeCast.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"

std::string ansiToUtf8Len(const char* text, std::int64_t length) {
  if (text == nullptr) return {};
  const std::uint64_t measured = length == -1 ? std::strlen(text) : static_cast<std::uint64_t>(length);
  // Any negative length but -1 is a huge unsigned value by now and overflows too: -2 became 2^64 -
  // 2.
  const auto count = size_cast<std::int32_t>(measured);
  if (count == 0) return {};
  const auto wide = codePageToUtf16(CP_ACP, std::string_view(text, count));
  if (!wide || wide->empty()) return {};
  return utf::utf16ToUtf8(*wide);
}

std::string ansiToUtf8(const char* text) { return ansiToUtf8Len(text, -1); }

void repairUnpairedSurrogates(std::u16string& text) {
  constexpr char16_t kReplacement = 0xFFFD;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (utf::isHighSurrogate(text[i])) {
      if (i + 1 < text.size() && utf::isLowSurrogate(text[i + 1])) {
        // Steps over the matched low unit, which the next round would otherwise replace as
        // unpaired.
        ++i;
      } else {
        text[i] = kReplacement;
      }
    } else if (utf::isLowSurrogate(text[i])) {
      text[i] = kReplacement;
    }
  }
}
