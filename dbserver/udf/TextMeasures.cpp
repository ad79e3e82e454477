/*
 * Counts, validates, decodes and cuts UTF-8 text. Validation, decoding and the subject prefix step
 * through it with ICU's U8_NEXT, which moves the offset past one sequence and sets a negative code
 * point when that sequence is ill-formed. The two other functions look at byte values alone and do
 * not check that the text is well-formed.
 */
#include "dbserver/udf/TextMeasures.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace cacheudf {

std::size_t utf16Units(std::string_view utf8) noexcept {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x80 to 0xBF continue a character, so any other byte starts one. A lead byte from 0xF0
    // on adds a second unit for the surrogate pair: "a", an emoji and "b" give 1 + 2 + 1 = 4.
    if (byte < 0x80 || byte > 0xBF) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units;
}

bool isValidUtf8(std::string_view utf8) noexcept {
  // ICU offsets are 32-bit; no text handed to the functions comes near that.
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto* text = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(text, offset, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::optional<std::vector<UChar32>> decodeUtf8(std::string_view utf8) {
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  const auto* text = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::vector<UChar32> codePoints;
  // A code point takes at least one byte, so this capacity suffices and push_back never
  // reallocates.
  codePoints.reserve(utf8.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(text, offset, length, c);
    if (c < 0) return std::nullopt;
    codePoints.push_back(c);
  }
  return codePoints;
}

std::size_t withoutPartialTail(std::string_view utf8) noexcept {
  // Find the last byte that is not a continuation byte, at most four back.
  std::size_t lead = utf8.size();
  for (std::size_t back = 1; back <= 4 && back <= utf8.size(); ++back) {
    const auto byte = static_cast<unsigned char>(utf8[utf8.size() - back]);
    if ((byte & 0xC0) != 0x80) {
      lead = utf8.size() - back;
      break;
    }
  }
  // Either the text is empty or the bytes looked at are all continuation bytes. With no lead byte
  // to measure from, the whole length is kept.
  if (lead == utf8.size()) return utf8.size();
  const auto byte = static_cast<unsigned char>(utf8[lead]);
  const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  // For "a\xE2\x82" lead is 1 and three bytes are needed but two are present, so the answer is 1.
  return utf8.size() - lead < needed ? lead : utf8.size();
}

std::string_view subjectPrefix(std::string_view utf8) noexcept {
  const auto* text = reinterpret_cast<const std::uint8_t*>(utf8.data());
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return {};
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t offset = 0;
  UChar32 c = 0;
  for (int letters = 0; offset < length; ++letters) {
    const std::int32_t start = offset;
    U8_NEXT(text, offset, length, c);
    if (c < 0) return {};
    // A fourth character, or one that is not a letter, is put back so that the colon test below
    // reads it again. In "ABCD: x" that test sees the D and the result is empty.
    if (letters == 3 || !u_isalpha(c)) {
      offset = start;
      break;
    }
  }
  if (offset >= length) return {};
  U8_NEXT(text, offset, length, c);
  if (c != ':') return {};
  // The first character that is not white space is put back too. If none comes, offset ends at the
  // text's end and the whole subject is the prefix.
  while (offset < length) {
    const std::int32_t start = offset;
    U8_NEXT(text, offset, length, c);
    if (c < 0) return {};
    if (!u_isUWhiteSpace(c)) {
      offset = start;
      break;
    }
  }
  return utf8.substr(0, static_cast<std::size_t>(offset));
}

}  // namespace cacheudf
