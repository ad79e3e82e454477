#include "platform/text/CodePageCodec.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/text/CodePageNames.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

static_assert(std::endian::native == std::endian::little, "UTF-16LE is read straight into char16_t");

namespace {

UINT resolve(UINT codePage) noexcept { return codePage == CP_ACP ? GetACP() : codePage; }

struct ByteMapping {
  UINT codePage;
  unsigned char byte;
  char16_t unit;
};

// Single bytes that the Windows tables define and glibc's converters refuse: Windows' 1252
// maps five bytes to the C1 control of the same value, its 932 maps 80 to U+0080 and A0 and
// FD to FF to the private-use characters U+F8F0 to U+F8F3. They convert both ways.
constexpr ByteMapping kExtraBytes[] = {
    {932, 0x80, 0x0080},  {932, 0xA0, 0xF8F0},  {932, 0xFD, 0xF8F1},  {932, 0xFE, 0xF8F2},  {932, 0xFF, 0xF8F3},
    {1252, 0x81, 0x0081}, {1252, 0x8D, 0x008D}, {1252, 0x8F, 0x008F}, {1252, 0x90, 0x0090}, {1252, 0x9D, 0x009D},
};

std::optional<char16_t> extraByteToUnit(UINT codePage, unsigned char byte) noexcept {
  for (const ByteMapping& mapping : kExtraBytes) {
    if (mapping.codePage == codePage && mapping.byte == byte) return mapping.unit;
  }
  return std::nullopt;
}

std::optional<char> extraUnitToByte(UINT codePage, char16_t unit) noexcept {
  for (const ByteMapping& mapping : kExtraBytes) {
    if (mapping.codePage == codePage && mapping.unit == unit) return static_cast<char>(mapping.byte);
  }
  return std::nullopt;
}

// Characters that glibc's converters write as a look-alike of the code page although the
// Windows table lacks them (932 writes U+00A5 YEN SIGN as the backslash 5C, for one). They
// get the default character, as every character the code page lacks does: a look-alike
// would change the text silently, a "\" in place of a "¥" in a path or a name.
std::u16string_view lookAlikeUnits(UINT codePage) noexcept {
  switch (codePage) {
    case 932: return u"\u00A2\u00A3\u00A5\u00AC\u2014\u2016\u203E\u2212\u301C";
    case 1140: return u"\u203E";
    case 20932:
    case 51932: return u"\u00A5\u203E";
    case 51949: return u"\u20A9";
    default: return {};
  }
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

// The same for one character (iconvConvertOneCharacter).
int convertOneAppending(IconvConverter& converter, const char** in, std::size_t* inLeft, std::u16string& out) {
  alignas(char16_t) char chunk[4 * sizeof(char16_t)];
  char* next = chunk;
  std::size_t room = sizeof chunk;
  const int error = iconvConvertOneCharacter(converter, in, inLeft, &next, &room);
  const std::size_t produced = (sizeof chunk - room) / sizeof(char16_t);
  const std::size_t start = out.size();
  out.resize(start + produced);
  std::memcpy(out.data() + start, chunk, produced * sizeof(char16_t));
  return error;
}

}  // namespace

CodePageDecoder::CodePageDecoder(UINT codePage, bool strict) : codePage_(resolve(codePage)), strict_(strict) {
  if (codePage_ == CP_UTF8) {
    valid_ = true;
    return;
  }
  if (codePage_ == kHzCodePage) hz_.emplace();
  const char* name = codePageIconvName(hz_ ? kGbCodePage : codePage_);
  if (name == nullptr) return;
  converter_ = IconvConverter("UTF-16LE", name);
  valid_ = converter_.valid();
  oneByOne_ = iconvConsumesInvalid(name);
}

DWORD CodePageDecoder::decode(std::string_view bytes, std::u16string& out) { return run(bytes, false, out); }

DWORD CodePageDecoder::finish(std::u16string& out) { return run({}, true, out); }

DWORD CodePageDecoder::run(std::string_view bytes, bool last, std::u16string& out) {
  if (!valid_) return ERROR_INVALID_PARAMETER;
  if (hz_) {
    hz_->convert(bytes, pending_);
    if (last) hz_->finish(pending_);
  } else {
    pending_.append(bytes);
  }
  if (codePage_ == CP_UTF8) {
    const std::size_t keep = last ? 0 : utf::incompleteUtf8Tail(pending_);
    const std::string_view whole(pending_.data(), pending_.size() - keep);
    if (strict_ && !utf::isValidUtf8(whole)) return ERROR_NO_UNICODE_TRANSLATION;
    out += utf::utf8ToUtf16(whole);
    pending_.erase(0, whole.size());
    return ERROR_SUCCESS;
  }

  const char* in = pending_.data();
  std::size_t inLeft = pending_.size();
  while (inLeft > 0) {
    const char* const start = in;
    const int error = oneByOne_ ? convertOneAppending(converter_, &in, &inLeft, out)
                                : convertAppending(converter_, &in, &inLeft, out);
    if (error == 0 || error == E2BIG) continue;
    if (error == EINVAL && !last) break;  // cut off by the end of the piece: wait for the rest
    if (error != EILSEQ && error != EINVAL) return ERROR_NO_UNICODE_TRANSLATION;
    if (error == EILSEQ && in != start && oneByOne_) {
      // The converter stepped over the invalid sequence itself: one replacement for it, and
      // the byte after it is decoded next.
      if (strict_) return ERROR_NO_UNICODE_TRANSLATION;
      out.push_back(static_cast<char16_t>(utf::kReplacement));
      continue;
    }
    if (inLeft == 0) {
      // The converter took the invalid sequence up to the end of the input itself (glibc's
      // ISO-2022-CN-EXT does): one replacement for it, and nothing is left to step over.
      if (strict_) return ERROR_NO_UNICODE_TRANSLATION;
      out.push_back(static_cast<char16_t>(utf::kReplacement));
      break;
    }
    // An undefined byte or a sequence cut off by the end: one replacement for its first byte.
    if (const auto unit = extraByteToUnit(codePage_, static_cast<unsigned char>(*in))) {
      out.push_back(*unit);
    } else if (strict_) {
      return ERROR_NO_UNICODE_TRANSLATION;
    } else {
      out.push_back(static_cast<char16_t>(utf::kReplacement));
    }
    ++in;
    --inLeft;
  }
  pending_.erase(0, pending_.size() - inLeft);
  if (last) convertAppending(converter_, nullptr, nullptr, out);
  return ERROR_SUCCESS;
}

CodePageEncoder::CodePageEncoder(UINT codePage, bool strict) : codePage_(resolve(codePage)), strict_(strict) {
  if (codePage_ == CP_UTF8) {
    valid_ = true;
    return;
  }
  const char* name = codePageIconvName(codePage_);
  if (name == nullptr) return;
  converter_ = IconvConverter(name, "UTF-16LE");
  valid_ = converter_.valid();
}

DWORD CodePageEncoder::encode(std::u16string_view text, std::string& out) { return run(text, false, out); }

DWORD CodePageEncoder::finish(std::string& out) { return run({}, true, out); }

DWORD CodePageEncoder::run(std::u16string_view text, bool last, std::string& out) {
  if (!valid_) return ERROR_INVALID_PARAMETER;
  pending_.append(text);
  const std::size_t keep = !last && !pending_.empty() && utf::isHighSurrogate(pending_.back()) ? 1 : 0;
  const std::u16string_view whole(pending_.data(), pending_.size() - keep);
  if (codePage_ == CP_UTF8) {
    if (strict_ && hasUnpairedSurrogate(whole)) return ERROR_NO_UNICODE_TRANSLATION;
    out += utf::utf16ToUtf8(whole);
  } else {
    if (const DWORD error = convertUnits(whole, false, out); error != ERROR_SUCCESS) return error;
    if (last) convertAppending(converter_, nullptr, nullptr, out);
  }
  pending_.erase(0, whole.size());
  return ERROR_SUCCESS;
}

DWORD CodePageEncoder::convertUnits(std::u16string_view text, bool fallbackText, std::string& out) {
  const std::u16string_view lookAlikes = lookAlikeUnits(codePage_);
  while (!text.empty()) {
    const std::size_t stop = std::min(text.find_first_of(lookAlikes), text.size());
    if (const DWORD error = convertSegment(text.substr(0, stop), fallbackText, out); error != ERROR_SUCCESS) {
      return error;
    }
    if (stop == text.size()) break;
    replaceMissing(fallbackText, out);
    text.remove_prefix(stop + 1);
  }
  return ERROR_SUCCESS;
}

DWORD CodePageEncoder::convertSegment(std::u16string_view text, bool fallbackText, std::string& out) {
  const char* const begin = reinterpret_cast<const char*>(text.data());
  const char* in = begin;
  std::size_t inLeft = text.size() * sizeof(char16_t);
  while (inLeft > 0) {
    const int error = convertAppending(converter_, &in, &inLeft, out);
    if (error == 0 || error == E2BIG) continue;
    if (error != EILSEQ && error != EINVAL) return ERROR_NO_UNICODE_TRANSLATION;
    // A character the code page lacks, or an unpaired surrogate: one replacement.
    const std::size_t at = static_cast<std::size_t>(in - begin) / sizeof(char16_t);
    const char16_t unit = text[at];
    const bool pair = utf::isHighSurrogate(unit) && at + 1 < text.size() && utf::isLowSurrogate(text[at + 1]);
    const std::size_t skipped = std::min((pair ? 2 : 1) * sizeof(char16_t), inLeft);
    if (const auto byte = extraUnitToByte(codePage_, unit)) {
      out.push_back(*byte);
    } else {
      replaceMissing(fallbackText, out);
    }
    in += skipped;
    inLeft -= skipped;
  }
  return ERROR_SUCCESS;
}

void CodePageEncoder::replaceMissing(bool fallbackText, std::string& out) {
  if (fallbackText) {
    out.push_back('?');
    return;
  }
  usedDefault_ = true;
  if (defaultByte_) {
    out.push_back(*defaultByte_);
  } else if (convertUnits(fallback_, true, out) != ERROR_SUCCESS) {
    out.push_back('?');
  }
}
