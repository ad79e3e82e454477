/*
 * Converts plain text into a document and back. Incoming bytes are decoded, have their line breaks
 * unified and are appended piece by piece; state left by one piece carries over to the next, so
 * pieces must come in order, with finish last. Outgoing text is built whole and then encoded.
 */
#include "platform/richedit/PlainText.h"

#include <cstring>

#include "platform/text/CodePages.h"

namespace vesk::richedit {

void LineBreaks::convert(std::u16string_view text, std::u16string& out) {
  for (const char16_t c : text) {
    if (c == u'\n') {
      // The CR has already made the break, so its LF adds none: CR LF gives one break, LF LF gives
      // two.
      if (!afterCr_) out.push_back(RichDocument::kParagraphBreak);
      afterCr_ = false;
    } else if (c == u'\r') {
      out.push_back(RichDocument::kParagraphBreak);
      afterCr_ = true;
    } else {
      out.push_back(c);
      afterCr_ = false;
    }
  }
}

// The decoder member must be built even for UTF-16, which does not use it, so it is given UTF-8
// then.
TextReader::TextReader(RichDocument& document, UINT codePage)
    : document_(document), utf16_(codePage == kUtf16CodePage), decoder_(utf16_ ? CP_UTF8 : codePage, false) {}

bool TextReader::take(std::u16string_view text) {
  converted_.clear();
  breaks_.convert(text, converted_);
  document_.append(converted_, document_.defaultFormat());
  return !document_.full();
}

bool TextReader::feed(std::string_view bytes) {
  decoded_.clear();
  if (utf16_) {
    // A unit may be cut between pieces: 3 bytes give one unit and leave one byte, which goes in
    // front of the next piece.
    std::string units = oddByte_;
    units.append(bytes);
    oddByte_.assign(units.size() % 2 == 1 ? units.substr(units.size() - 1) : std::string());
    decoded_.resize(units.size() / 2);
    std::memcpy(decoded_.data(), units.data(), decoded_.size() * 2);  // UTF-16LE on a little-endian machine
  } else {
    decoder_.decode(bytes, decoded_);
  }
  return take(decoded_);
}

void TextReader::finish() {
  decoded_.clear();
  // A single byte left over from UTF-16 input is dropped here.
  if (!utf16_) decoder_.finish(decoded_);
  take(decoded_);
}

std::optional<std::string> plainText(const RichDocument& document, UINT codePage) {
  std::u16string text;
  text.reserve(document.size() + document.size() / 16);
  for (const char16_t c : document.text()) {
    if (c == RichDocument::kParagraphBreak) {
      text += u"\r\n";
    } else {
      text.push_back(c);
    }
  }
  if (codePage == kUtf16CodePage) {
    std::string bytes(text.size() * 2, '\0');
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
  }
  CodePageEncoder encoder(codePage, false);
  if (!encoder.valid()) return std::nullopt;
  std::string bytes;
  encoder.encode(text, bytes);
  encoder.finish(bytes);
  return bytes;
}

}  // namespace vesk::richedit
