// Fuzz target: the code-page decoders over every code page of the tables. The first two
// bytes choose the code page, the third the mode (bit 0 strict) and the piece size (the
// other bits); the rest is the text. Decoding must not read past the input, the size
// query must agree with the conversion, text fed in pieces must decode as it does whole,
// and the stream decoder must not depend on how its input is split either.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "comsupport/CharsetCodePages.h"
#include "comsupport/IConvFilter.h"
#include "platform/text/CodePageCodec.h"
#include "platform/text/CodePageNames.h"
#include "platform/text/CodePages.h"
#include "platform/winerror.h"

namespace {

const std::vector<UINT>& codePages() {
  static const std::vector<UINT> list = [] {
    std::vector<UINT> found{CP_UTF8};
    for (UINT codePage = 1; codePage < 65536; ++codePage) {
      if (codePageIconvName(codePage) != nullptr || iconvCharsetName(codePage) != nullptr) found.push_back(codePage);
    }
    return found;
  }();
  return list;
}

// glibc's UTF-7 and ISO-2022-CN-EXT (50229) converters do not recover from an invalid byte
// the same way whatever the split, so they are left out of the split checks.
bool splitIsChecked(UINT codePage) { return codePage != CP_UTF7 && codePage != 50229; }

std::u16string decodeInPieces(UINT codePage, bool strict, std::string_view text, std::size_t piece, DWORD& error) {
  CodePageDecoder decoder(codePage, strict);
  std::u16string out;
  error = ERROR_SUCCESS;
  for (std::size_t at = 0; at < text.size() && error == ERROR_SUCCESS; at += piece) {
    error = decoder.decode(text.substr(at, piece), out);
  }
  if (error == ERROR_SUCCESS) error = decoder.finish(out);
  return out;
}

std::wstring filterInPieces(UINT codePage, std::string_view text, std::size_t piece) {
  std::wostringstream output;
  streamUtils::IConvFilter filter(output, codePage);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::string_view part = text.substr(at, piece);
    filter.write(part.data(), static_cast<std::streamsize>(part.size()));
  }
  filter.close();
  return output.str();
}

void checkDecoder(UINT codePage, bool strict, std::string_view text, std::size_t piece) {
  CodePageDecoder whole(codePage, strict);
  if (!whole.valid()) return;
  std::u16string expected;
  DWORD error = whole.decode(text, expected);
  if (error == ERROR_SUCCESS) error = whole.finish(expected);

  if (!text.empty()) {
    const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
    const int count = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(codePage, flags, text.data(), count, nullptr, 0);
    // 0 stands for a failure, and for text that decodes to nothing (UTF-7's "+-" shifts).
    if (needed == 0 && error == ERROR_SUCCESS && !expected.empty()) std::abort();
    if (needed != 0 && error != ERROR_SUCCESS) std::abort();
    if (needed > 0) {
      std::u16string buffer(static_cast<std::size_t>(needed), u'\0');
      if (MultiByteToWideChar(codePage, flags, text.data(), count, buffer.data(), needed) != needed) std::abort();
      if (buffer != expected) std::abort();
    }
  }

  if (!splitIsChecked(codePage)) return;
  DWORD pieceError = ERROR_SUCCESS;
  const std::u16string pieces = decodeInPieces(codePage, strict, text, piece, pieceError);
  if ((pieceError == ERROR_SUCCESS) != (error == ERROR_SUCCESS)) std::abort();
  if (error == ERROR_SUCCESS && pieces != expected) std::abort();
}

void checkFilter(UINT codePage, std::string_view text, std::size_t piece) {
  if (iconvCharsetName(codePage) == nullptr || !splitIsChecked(codePage)) return;
  try {
    if (filterInPieces(codePage, text, piece) != filterInPieces(codePage, text, text.size() + 1)) std::abort();
  } catch (const streamUtils::IConvException&) {
    // glibc lacks some of the table's charsets.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::vector<UINT>& list = codePages();
  const UINT codePage = list[(data[0] | data[1] << 8) % list.size()];
  const bool strict = (data[2] & 1) != 0;
  const std::size_t piece = 1 + (data[2] >> 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  checkDecoder(codePage, strict, text, piece);
  checkFilter(codePage, text, piece);
  return 0;
}
