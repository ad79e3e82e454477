/*
 * Produces the text fragments that restrictions place in SQL or bind as patterns: word-search
 * regular expressions, sized casts, an upper-case comparison and GUIDs in hex. The functions keep
 * no state. The UTF-8 counters supply lengths for casts and column limits, but they look at lead
 * bytes without checking the sequences, so isValidUtf8 has to be asked separately where validity
 * matters.
 */
#include "dbserver/query/RestrictionText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dbserver/query/SqlAstFactory.h"
#include "platform/text/Utf.h"

namespace restrictionText {

namespace {

bool isContinuation(unsigned char byte) noexcept { return byte >= 0x80 && byte <= 0xBF; }

bool isWhiteSpace(char16_t c) noexcept {
  return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// \Q...\E around the text; each "\E" of the text closes the quote, is written escaped
// and the quote opens again, so the whole text stays literal.
std::string quoteLiterally(const std::string& text) {
  // For example, a\Eb becomes \Qa\E\\E\Qb\E.
  std::string out = "\\Q";
  std::size_t from = 0;
  for (std::size_t at = text.find("\\E"); at != std::string::npos; at = text.find("\\E", from)) {
    out.append(text, from, at - from);
    out += "\\E\\\\E\\Q";
    from = at + 2;
  }
  out.append(text, from, std::string::npos);
  out += "\\E";
  return out;
}

}  // namespace

std::size_t countUtf8Chars(std::string_view text) noexcept {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !isContinuation(static_cast<unsigned char>(c)); }));
}

std::size_t countUtf16Units(std::string_view text) noexcept {
  std::size_t units = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (isContinuation(byte)) continue;
    // Lead bytes above 0xEF start a four-byte sequence, which UTF-16 writes as a surrogate pair.
    units += byte > 0xEF ? 2 : 1;
  }
  return units;
}

bool isValidUtf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t value = 0;
    if (lead <= 0x7F) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      value = lead & 0x07;
    } else {
      return false;
    }
    // Rejects a sequence cut off by the end of the text before its bytes are read.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (!isContinuation(byte)) return false;
      value = (value << 6) | (byte & 0x3F);
    }
    // Refuses values written longer than needed, such as E0 80 80, and surrogates, such as ED A0
    // 80, which decodes to 0xD800.
    if (extra == 2 && value < 0x0800) return false;
    if (extra == 3 && (value < 0x10000 || value > 0x10FFFF)) return false;
    if (value >= 0xD800 && value <= 0xDFFF) return false;
    i += extra + 1;
  }
  return true;
}

// "foo bar" gives (\A|[^[:alnum:]])\Qfoo\E[^[:alnum:]]+\Qbar\E, so the last word may continue, as
// in "bark". Blank text gives an empty pattern.
std::string buildWordPrefixPattern(std::string_view text) {
  const std::u16string wide = utf::utf8ToUtf16(text);
  std::vector<std::u16string> pieces;
  std::u16string piece;
  for (char16_t c : wide) {
    if (isWhiteSpace(c)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      // A moved-from string has unspecified content, so it is cleared before reuse.
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  std::string pattern;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    pattern += i == 0 ? "(\\A|[^[:alnum:]])" : "[^[:alnum:]]+";
    pattern += quoteLiterally(utf::utf16ToUtf8(pieces[i]));
  }
  return pattern;
}

std::string buildWholeWordsPattern(std::string_view text) {
  return buildWordPrefixPattern(text) + "([^[:alnum:]]|\\z)";
}

std::string encodeMatchPattern(const std::string& pattern, bool ignoreCase) {
  char head[32];
  // The length is the pattern's byte count in hex: 26 bytes with case ignored give the head
  // "1a,1:".
  std::snprintf(head, sizeof head, "%zx,%x:", pattern.size(), ignoreCase ? 1u : 0u);
  return head + pattern;
}

std::string castParamToVarchar(std::string_view text) {
  // The lower bound keeps empty text from producing VARCHAR(0), which isn't a valid type.
  const std::size_t chars = std::clamp<std::size_t>(countUtf8Chars(text), 1, kMaxPatternChars);
  return "CAST(? AS VARCHAR(" + std::to_string(chars) + ") CHARACTER SET UTF8)";
}

ColumnRef createUpperCaseCondition(const std::string& alias, const std::string& column, const std::string& op) {
  return SqlAstFactory::createColumnRef(
      "", "upper(", alias, column + ") collate utf8" + op + "upper(cast(? as varchar(255) character set utf8))");
}

std::string guidToHex(const GUID& guid) {
  unsigned char bytes[sizeof(GUID)];
  // Digits follow memory order, so on a little-endian machine the first field appears low byte
  // first, unlike the usual GUID notation.
  std::memcpy(bytes, &guid, sizeof bytes);
  std::string hex;
  char digits[3];
  for (unsigned char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", byte);
    hex += digits;
  }
  return hex;
}

}  // namespace restrictionText
