#pragma once
// Reads RTF into a document, in pieces of any size: a piece may end inside a control
// word, an escape or binary data. Only the text is kept, in runs of font face and bold:
// - text and the control symbols \\ \{ \} \~ (no-break space), \- (soft hyphen) and
//   \_ (no-break hyphen); \par, \line, \row, \page, \sect and \column break
//   paragraphs; \tab, \emdash, \endash, \lquote, \rquote, \ldblquote, \rdblquote and
//   \bullet give their characters; \cell gives a tab before the row's next cell (none
//   after the last cell of a row);
// - \'hh and 8-bit text are decoded with the code page of the current font's \fcharset,
//   else the document's (\ansicpg, or \ansi, \mac, \pc, \pca);
// - \uN gives a UTF-16 unit (a negative N counts from 65536, so a pair of surrogates
//   comes as two \u), after which the \ucN fallback characters (1 by default) are
//   skipped, a \'hh or a control word or symbol counting as one;
// - the destinations that hold no text are skipped: every group marked \*, the font
//   table (read for the fonts' numbers, charsets and faces), colours, styles, info,
//   pictures, headers, footers and field instructions (a field's result is text);
// - \plain, \f and \b set the format; \bin data is passed over; other words are ignored.
// Input that does not begin with "{\rtf" is read as plain text in the ANSI code page.
//
// The input may come from anywhere, so its shapes are bounded: a group nested deeper than
// kMaxDepth is passed over whole and reading goes on after its closing brace; a control
// word of more than kMaxWordLength letters, or whose parameter has more than 10 digits or
// lies beyond 32 bits, is passed over as a word no reader knows and reading goes on after
// it (damaged() tells it happened). Input after the brace that closes the document, or
// once the text reached the document's limit, is not read; what was read before stays.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/richedit/PlainText.h"
#include "platform/richedit/RichDocument.h"
#include "platform/text/CodePageCodec.h"
#include "platform/wintypes.h"

namespace vesk::richedit {

class RtfReader {
 public:
  static constexpr std::size_t kMaxDepth = 256;
  static constexpr std::size_t kMaxWordLength = 32;

  // Appends to `document`.
  explicit RtfReader(RichDocument& document);

  // False once reading stopped; later input is ignored.
  bool feed(std::string_view bytes);
  // Ends the input: what is still held goes into the document.
  void finish();

  // True once an over-long control word or parameter was passed over.
  bool damaged() const noexcept { return damaged_; }

 private:
  enum class Lex { Text, Escape, Word, Param, Hex, Binary };
  enum class Destination { Text, FontTable, Skip };

  struct Group {
    Destination destination = Destination::Text;
    int font = -1;  // -1: the document's default font
    bool bold = false;
    int fallbackCount = 1;
  };

  struct Font {
    std::optional<UINT> codePage;
    std::u16string face;
  };

  void decide();
  void run(std::string_view bytes);
  void byte(char c);
  void endWord(std::optional<std::int32_t> parameter);
  void controlWord(std::string_view word, std::optional<std::int32_t> parameter);
  void controlSymbol(char c);
  void textByte(char c, bool escaped = false);
  void openGroup();
  void closeGroup();
  // Writes the tab of a \cell that more text of its row follows.
  void beginText();
  void setDocumentCodePage(UINT codePage);
  void fontEntryStart(int number);
  void fontEntryEnd();
  bool skipsFallback();

  Group& group() { return groups_.back(); }
  UINT codePageOf(const Group& group) const;
  const CharFormat& formatOf(const Group& group);
  // Decodes the held bytes into the held text; `whole`: no sequence is cut off.
  void decodeBytes(bool whole);
  // Moves the held text into the document in the current group's format.
  void flush();

  RichDocument& document_;
  std::optional<TextReader> plain_;
  std::string start_;
  bool decided_ = false;
  bool stopped_ = false;
  bool damaged_ = false;

  Lex lex_ = Lex::Text;
  std::string word_;
  bool overlong_ = false;  // the word or its parameter ran past its longest form
  bool negative_ = false;
  std::size_t digits_ = 0;
  std::int64_t value_ = 0;
  int hex_ = 0;
  int hexDigits_ = 0;
  std::int64_t binaryLeft_ = 0;

  std::vector<Group> groups_;
  std::size_t skippedDepth_ = 0;  // groups open beyond kMaxDepth, whose content is passed over
  bool cellPending_ = false;      // a \cell whose tab waits for the next cell's text
  bool opened_ = false;
  int fallbackLeft_ = 0;
  UINT documentCodePage_;
  int defaultFont_ = 0;
  std::map<int, Font> fonts_;
  int entry_ = -1;  // the font being defined in the font table
  std::optional<int> entryCharset_;
  std::string entryName_;

  std::string bytes_;    // text bytes not decoded yet, in the current code page
  std::u16string text_;  // text not in the document yet, in the current format
  std::optional<CodePageDecoder> decoder_;
  UINT decoderCodePage_ = 0;
  bool decoderHolds_ = false;
  std::optional<std::pair<int, bool>> formatKey_;
  CharFormat format_;
};

}  // namespace vesk::richedit
