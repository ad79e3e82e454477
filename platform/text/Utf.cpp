/*
 * Converts text between UTF-8, UTF-16 and UTF-32 one code point at a time: a decoder reads a code
 * point and moves the position past it, and an encoder appends it to the output. For UTF-32 input
 * checkedCodePoint takes the decoder's place, and for UTF-32 output the code point is stored as it
 * is. The Surrogates choice acts while decoding; the encoders write what they are given. Both
 * decoders need a position inside the text and advance it by at least one unit, even on ill-formed
 * input, which is what ends the loops.
 */
#include "platform/text/Utf.h"

namespace utf {
namespace {

// Decodes one code point from UTF-8 at `pos`, advancing it. Ill-formed input yields one
// U+FFFD per maximal ill-formed subpart: the longest start of a well-formed sequence that
// the input holds, or else one byte. The second byte's range depends on the lead byte, so
// that overlong forms, surrogates and values past U+10FFFF stop at their first offending
// byte. With Surrogates::Keep a three-byte encoded surrogate is accepted as its code point.
char32_t decodeUtf8(std::string_view text, std::size_t& pos, Surrogates surrogates) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int length = 0;
  char32_t value = 0;
  // C0 and C1 could start only overlong forms of ASCII, and F5 to FF only values past U+10FFFF, so
  // they fall to the last branch with the stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
  } else {
    ++pos;
    return kReplacement;
  }
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED && surrogates == Surrogates::Replace) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  std::size_t i = pos + 1;
  for (int k = 1; k < length; ++k, ++i) {
    if (i >= text.size() || byte(i) < low || byte(i) > high) {
      // The offending byte is not consumed, since it may start a character itself: in E2 82 78 the
      // check fails at index 2, U+FFFD stands for E2 82, and the next call returns x.
      pos = i;
      return kReplacement;
    }
    value = (value << 6) | (byte(i) & 0x3F);
    // The narrowed bounds concern the second byte alone; later bytes have the full continuation
    // range.
    low = 0x80;
    high = 0xBF;
  }
  pos = i;
  return value;
}

// Expects a value up to U+10FFFF and does not check for surrogates, so a kept U+D800 comes out as
// ED A0 80.
void encodeUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void encodeUtf16(char32_t c, std::u16string& out) {
  if (c >= 0x10000) {
    // U+1F600 leaves F600: its upper ten bits, 3D, give D83D and its lower ten, 200, give DE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

// Decodes one code point from UTF-16 at `pos`, advancing it.
char32_t decodeUtf16(std::u16string_view text, std::size_t& pos, Surrogates surrogates) {
  const char32_t unit = text[pos++];
  // The next unit is taken only when it completes a pair; otherwise it is left for its own call,
  // so D800 0079 gives U+FFFD and then y.
  if (isHighSurrogate(unit) && pos < text.size() && isLowSurrogate(text[pos])) {
    return 0x10000 + ((unit - 0xD800) << 10) + (text[pos++] - 0xDC00);
  }
  if (isSurrogate(unit) && surrogates == Surrogates::Replace) return kReplacement;
  return unit;
}

// A UTF-32 value as a code point: out-of-range values and (unless kept) surrogates are replaced.
char32_t checkedCodePoint(wchar_t c, Surrogates surrogates) {
  // Where wchar_t is signed, the cast turns a negative value into a huge one, which the range
  // check below then catches.
  const auto value = static_cast<char32_t>(c);
  if (value > 0x10FFFF) return kReplacement;
  if (isSurrogate(value) && surrogates == Surrogates::Replace) return kReplacement;
  return value;
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view text, Surrogates surrogates) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) encodeUtf16(decodeUtf8(text, pos, surrogates), out);
  return out;
}

std::string utf16ToUtf8(std::u16string_view text, Surrogates surrogates) {
  std::string out;
  // Three bytes per unit is the worst case: a pair needs four bytes for its two units.
  out.reserve(text.size() * 3);
  for (std::size_t pos = 0; pos < text.size();) encodeUtf8(decodeUtf16(text, pos, surrogates), out);
  return out;
}

std::wstring utf16ToWide(std::u16string_view text, Surrogates surrogates) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(static_cast<wchar_t>(decodeUtf16(text, pos, surrogates)));
  return out;
}

std::u16string wideToUtf16(std::wstring_view text, Surrogates surrogates) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t c : text) encodeUtf16(checkedCodePoint(c, surrogates), out);
  return out;
}

std::wstring utf8ToWide(std::string_view text, Surrogates surrogates) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(static_cast<wchar_t>(decodeUtf8(text, pos, surrogates)));
  return out;
}

std::string wideToUtf8(std::wstring_view text, Surrogates surrogates) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) encodeUtf8(checkedCodePoint(c, surrogates), out);
  return out;
}

std::wstring utf16ToWide(const char16_t* text) {
  // A view measures the text up to its zero, so null has to be caught first.
  return text == nullptr ? std::wstring() : utf16ToWide(std::u16string_view(text));
}

bool isValidUtf8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = decodeUtf8(text, pos, Surrogates::Replace);
    // U+FFFD may also be properly encoded in the text; the bytes consumed tell that case from an
    // error.
    if (c == kReplacement && text.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

std::size_t incompleteUtf8Tail(std::string_view text) noexcept {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    std::size_t length = 1;
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
    }
    // For F0 9F 98 the lead announces 4 bytes and back is 3, so 3 are held back; E2 82 AC is
    // complete and gives 0. ASCII and impossible leads keep length 1 and give 0 too.
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace utf
