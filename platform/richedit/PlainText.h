#pragma once
// Plain text in and out of a document: CR LF, CR and LF each break a paragraph on the
// way in; paragraphs are joined by CR LF on the way out.

#include <optional>
#include <string>
#include <string_view>

#include "platform/richedit/RichDocument.h"
#include "platform/text/CodePageCodec.h"
#include "platform/wintypes.h"

namespace vesk::richedit {

inline constexpr UINT kUtf16CodePage = 1200;

// Turns the three forms of line break into paragraph breaks, also when CR and LF arrive
// in two pieces.
class LineBreaks {
 public:
  void convert(std::u16string_view text, std::u16string& out);

 private:
  bool afterCr_ = false;
};

// Reads text in a code page (kUtf16CodePage: UTF-16LE) into a document in its default
// format.
class TextReader {
 public:
  TextReader(RichDocument& document, UINT codePage);

  // False for a code page that is not converted.
  bool valid() const noexcept { return utf16_ || decoder_.valid(); }

  // False once the document is full.
  bool feed(std::string_view bytes);
  void finish();

 private:
  bool take(std::u16string_view text);

  RichDocument& document_;
  bool utf16_;
  CodePageDecoder decoder_;
  LineBreaks breaks_;
  std::string oddByte_;
  std::u16string decoded_;
  std::u16string converted_;
};

// The document's text with CR LF between paragraphs, in a code page (kUtf16CodePage:
// UTF-16LE), without a byte-order mark. Null for a code page that is not converted.
std::optional<std::string> plainText(const RichDocument& document, UINT codePage);

}  // namespace vesk::richedit
