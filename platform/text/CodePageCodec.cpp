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

}  // namespace

CodePageDecoder::CodePageDecoder(UINT codePage, bool strict) : codePage_(resolve(codePage)), strict_(strict) {
  if (codePage_ == CP_UTF8) {
    valid_ = true;
    return;
  }
  const char* name = codePageIconvName(codePage_);
  if (name == nullptr) return;
  converter_ = IconvConverter("UTF-16LE", name);
  valid_ = converter_.valid();
}

DWORD CodePageDecoder::decode(std::string_view bytes, std::u16string& out) { return run(bytes, false, out); }

DWORD CodePageDecoder::finish(std::u16string& out) { return run({}, true, out); }

DWORD CodePageDecoder::run(std::string_view bytes, bool last, std::u16string& out) {
  if (!valid_) return ERROR_INVALID_PARAMETER;
  pending_.append(bytes);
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
    const int error = convertAppending(converter_, &in, &inLeft, out);
    if (error == 0 || error == E2BIG) continue;
    if (error == EINVAL && !last) break;  // cut off by the end of the piece: wait for the rest
    if (error != EILSEQ && error != EINVAL) return ERROR_NO_UNICODE_TRANSLATION;
    // An undefined byte or a sequence cut off by the end: one replacement for its first byte.
    const auto byte = static_cast<unsigned char>(*in);
    if (codePage_ == 1252 && isWindows1252Control(byte)) {
      out.push_back(static_cast<char16_t>(byte));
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
    if (codePage_ == 1252 && isWindows1252Control(unit)) {
      out.push_back(static_cast<char>(unit));
    } else if (fallbackText) {
      out.push_back('?');
    } else {
      replaceMissing(out);
    }
    in += skipped;
    inLeft -= skipped;
  }
  return ERROR_SUCCESS;
}

void CodePageEncoder::replaceMissing(std::string& out) {
  usedDefault_ = true;
  if (defaultByte_) {
    out.push_back(*defaultByte_);
  } else if (convertUnits(fallback_, true, out) != ERROR_SUCCESS) {
    out.push_back('?');
  }
}
