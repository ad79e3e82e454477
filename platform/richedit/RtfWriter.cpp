/*
 * Turns a document into RTF made of ASCII bytes only. A first pass over the runs collects the
 * distinct faces, whose positions become the font numbers; a second pass writes the text and emits
 * \f or \b only where the format changes. Face names and text both go through one CharacterWriter,
 * which picks the escape for each character and caches the code page lookups.
 */
#include "platform/richedit/RtfWriter.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "platform/richedit/RtfCharsets.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"

namespace vesk::richedit {
namespace {

void appendHex(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\'";
  out.push_back(kDigits[byte >> 4]);
  out.push_back(kDigits[byte & 0xF]);
}

// Writes characters in the code page, remembering which of them it holds.
class CharacterWriter {
 public:
  explicit CharacterWriter(UINT codePage) : codePage_(codePage) {}

  // The order of the tests matters: braces, backslash and tab also fall into the ranges tested
  // after them. Other control characters go out as \'hh because a raw line end is not text to the
  // reader.
  void write(char16_t c, std::string& out) {
    if (c == u'\\' || c == u'{' || c == u'}') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == u'\t') {
      out += "\\tab ";
    } else if (c < 0x20) {
      appendHex(out, static_cast<unsigned char>(c));
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      const std::string& bytes = bytesOf(c);
      if (bytes.empty()) {
        out += "\\u";
        out += std::to_string(static_cast<std::int16_t>(c));
        out.push_back('?');
      } else {
        for (const char byte : bytes) appendHex(out, static_cast<unsigned char>(byte));
      }
    }
  }

 private:
  // The bytes of a character in the code page; empty when the code page lacks it (or
  // gives it bytes that read back as something else).
  const std::string& bytesOf(char16_t c) {
    const auto found = cache_.find(c);
    if (found != cache_.end()) return found->second;
    std::string bytes;
    if (!utf::isSurrogate(c) && codePage_ != CP_UTF8) {
      char buffer[8];
      BOOL usedDefault = FALSE;
      const int length = WideCharToMultiByte(codePage_, 0, &c, 1, buffer, sizeof buffer, nullptr, &usedDefault);
      if (length > 0 && !usedDefault) {
        const std::string_view encoded(buffer, static_cast<std::size_t>(length));
        // A best-fit conversion can yield a lookalike, such as A for Ā, without setting
        // usedDefault; decoding the bytes again exposes it.
        if (codePageToUtf16(codePage_, encoded) == std::u16string(1, c)) bytes.assign(encoded);
      }
    }
    return cache_.emplace(c, std::move(bytes)).first->second;
  }

  UINT codePage_;
  std::unordered_map<char16_t, std::string> cache_;
};

}  // namespace

std::string writeRtf(const RichDocument& document, UINT codePage) {
  std::vector<std::u16string> faces;
  for (const Run& run : document.runs()) {
    if (std::find(faces.begin(), faces.end(), run.format.face) == faces.end()) faces.push_back(run.format.face);
  }
  // A document without runs still needs font 0, which the \f0 before the text refers to.
  if (faces.empty()) faces.push_back(document.defaultFormat().face);

  CharacterWriter characters(codePage);
  std::string out = "{\\rtf1\\ansi\\ansicpg" + std::to_string(codePage) + "\\deff0{\\fonttbl";
  const std::string charset = std::to_string(charsetOfCodePage(codePage));
  for (std::size_t i = 0; i < faces.size(); ++i) {
    out += "{\\f" + std::to_string(i) + "\\fnil\\fcharset" + charset + ' ';
    for (const char16_t c : faces[i]) {
      // A bare semicolon would end the face name in the font table.
      if (c == u';') {
        appendHex(out, ';');
      } else {
        characters.write(c, out);
      }
    }
    out += ";}";
  }
  out += "}\r\n\\uc1\\pard\\plain\\f0 ";

  // These match the state that \plain\f0 has just set, so a first run in font 0 without bold needs
  // no format word.
  std::size_t font = 0;
  bool bold = false;
  std::size_t offset = 0;
  const std::u16string& text = document.text();
  for (const Run& run : document.runs()) {
    const std::size_t runFont =
        static_cast<std::size_t>(std::find(faces.begin(), faces.end(), run.format.face) - faces.begin());
    if (runFont != font) {
      out += "\\f" + std::to_string(runFont) + ' ';
      font = runFont;
    }
    if (run.format.bold != bold) {
      out += run.format.bold ? "\\b " : "\\b0 ";
      bold = run.format.bold;
    }
    // A run holds only its length, so offset carries the start of the next one.
    for (std::size_t i = offset; i < offset + run.length; ++i) {
      if (text[i] == RichDocument::kParagraphBreak) {
        out += "\\par\r\n";
      } else {
        characters.write(text[i], out);
      }
    }
    offset += run.length;
  }
  out += "}\r\n";
  return out;
}

}  // namespace vesk::richedit
