/*
 * Turns a stream of bytes, cut at arbitrary places, into formatted text in a RichDocument. The
 * first five bytes decide between RTF and plain text, which goes to a separate reader. RTF runs
 * byte by byte through a small state machine whose state survives between calls of feed. Text
 * passes through two buffers, undecoded bytes_ and then UTF-16 text_, and flush appends it with
 * the format of the current group; so whatever changes font, weight, code page or destination has
 * to flush first. After the last feed, finish must be called to hand over what is still held.
 */
#include "platform/richedit/RtfReader.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "platform/richedit/RtfCharsets.h"
#include "platform/text/CodePages.h"

namespace vesk::richedit {
namespace {

constexpr std::string_view kSignature = "{\\rtf";
// Enough for any 32-bit value: 2147483647 has ten digits.
constexpr std::size_t kMaxDigits = 10;
constexpr std::size_t kMaxFonts = 1024;
constexpr std::size_t kMaxFaceBytes = 64;
// A Windows face name has room for 32 units, one of them the terminating null.
constexpr std::size_t kMaxFaceLength = 31;
// The size at which held bytes are decoded and held text goes to the document, which bounds the
// memory used between two format changes.
constexpr std::size_t kHeldText = 4096;

bool isLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Code pages whose ASCII bytes can stand for something else (escape sequences, shifts).
bool isStateful(UINT codePage) noexcept { return (codePage >= 50000 && codePage < 60000) || codePage == CP_UTF7; }

enum class Word {
  Ansi,
  Mac,
  Pc,
  Pca,
  AnsiCodePage,
  DefaultFont,
  FontTable,
  Font,
  Charset,
  SkippedDestination,
  Plain,
  Bold,
  Unicode,
  FallbackCount,
  Binary,
  Character,
  Cell,
  Row,
};

struct WordAction {
  Word word;
  // Used with Word::Character alone; the other words leave it 0.
  char16_t character = 0;
};

// Built once, on first use. The keys are views of string literals, so they stay valid, and the
// lookup is case-sensitive, as RTF control words are.
const std::unordered_map<std::string_view, WordAction>& words() {
  static const std::unordered_map<std::string_view, WordAction> table = {
      {"ansi", {Word::Ansi}},
      {"mac", {Word::Mac}},
      {"pc", {Word::Pc}},
      {"pca", {Word::Pca}},
      {"ansicpg", {Word::AnsiCodePage}},
      {"deff", {Word::DefaultFont}},
      {"fonttbl", {Word::FontTable}},
      {"f", {Word::Font}},
      {"fcharset", {Word::Charset}},
      {"colortbl", {Word::SkippedDestination}},
      {"stylesheet", {Word::SkippedDestination}},
      {"info", {Word::SkippedDestination}},
      {"pict", {Word::SkippedDestination}},
      {"header", {Word::SkippedDestination}},
      {"headerl", {Word::SkippedDestination}},
      {"headerr", {Word::SkippedDestination}},
      {"headerf", {Word::SkippedDestination}},
      {"footer", {Word::SkippedDestination}},
      {"footerl", {Word::SkippedDestination}},
      {"footerr", {Word::SkippedDestination}},
      {"footerf", {Word::SkippedDestination}},
      {"fldinst", {Word::SkippedDestination}},
      {"plain", {Word::Plain}},
      {"b", {Word::Bold}},
      {"u", {Word::Unicode}},
      {"uc", {Word::FallbackCount}},
      {"bin", {Word::Binary}},
      {"par", {Word::Character, RichDocument::kParagraphBreak}},
      {"line", {Word::Character, RichDocument::kParagraphBreak}},
      {"tab", {Word::Character, u'\t'}},
      {"emdash", {Word::Character, u'\u2014'}},
      {"endash", {Word::Character, u'\u2013'}},
      {"lquote", {Word::Character, u'\u2018'}},
      {"rquote", {Word::Character, u'\u2019'}},
      {"ldblquote", {Word::Character, u'\u201C'}},
      {"rdblquote", {Word::Character, u'\u201D'}},
      {"bullet", {Word::Character, u'\u2022'}},
      {"cell", {Word::Cell}},
      {"row", {Word::Row}},
      {"page", {Word::Character, RichDocument::kParagraphBreak}},
      {"sect", {Word::Character, RichDocument::kParagraphBreak}},
      {"column", {Word::Character, RichDocument::kParagraphBreak}},
  };
  return table;
}

}  // namespace

// Until the document names a code page, its bytes are read in the system's ANSI code page. The
// document is held by reference and must outlive the reader.
RtfReader::RtfReader(RichDocument& document) : document_(document), documentCodePage_(GetACP()) {}

// Returns false once the RTF document is closed or full, so that the caller can stop reading.
bool RtfReader::feed(std::string_view bytes) {
  if (!decided_) {
    // The signature may arrive in pieces: after "{\r" two more bytes are taken from the next call,
    // and the rest of that call goes on to the chosen reader.
    const std::size_t take = std::min(kSignature.size() - start_.size(), bytes.size());
    start_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (start_.size() < kSignature.size()) return true;
    decide();
  }
  if (plain_) return plain_->feed(bytes);
  run(bytes);
  return !stopped_;
}

void RtfReader::finish() {
  // A stream shorter than the signature, even an empty one, is settled here as plain text.
  if (!decided_) decide();
  if (plain_) {
    plain_->finish();
    return;
  }
  if (stopped_) return;
  // The stream may end inside a control word, with no following byte to end it, so the word is
  // carried out now.
  if (lex_ == Lex::Word) endWord(std::nullopt);
  if (lex_ == Lex::Param) {
    endWord(digits_ == 0 ? std::nullopt : std::optional(static_cast<std::int32_t>(negative_ ? -value_ : value_)));
  }
  // Text of a document whose closing brace did not come is still handed over.
  if (!groups_.empty()) flush();
  stopped_ = true;
}

void RtfReader::decide() {
  decided_ = true;
  if (start_ == kSignature) {
    // The signature is replayed so that its brace opens the first group. It leaves the state
    // inside the word "rtf", and the next bytes, such as the "1" of \rtf1, continue it.
    run(start_);
  } else {
    plain_.emplace(document_, CP_ACP);
    plain_->feed(start_);
  }
}

void RtfReader::run(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size() && !stopped_; ++i) {
    if (lex_ == Lex::Binary) {
      // Skips binary data in one step, as far as this piece reaches. With 5 bytes to skip and 3
      // here, 2 remain for the next call.
      const auto skip = static_cast<std::size_t>(std::min<std::int64_t>(binaryLeft_, bytes.size() - i));
      binaryLeft_ -= static_cast<std::int64_t>(skip);
      // One less, because the loop adds one itself.
      i += skip - 1;
      if (binaryLeft_ == 0) lex_ = Lex::Text;
      continue;
    }
    byte(bytes[i]);
  }
}

void RtfReader::byte(char c) {
  // A byte that ends a word or a number may also mean something itself. It then goes round again
  // in the new state: in "\b{" the brace first ends the word and then opens a group.
  for (;;) {
    switch (lex_) {
      case Lex::Text:
        if (c == '\\') {
          lex_ = Lex::Escape;
        } else if (c == '{') {
          openGroup();
        } else if (c == '}') {
          // Raw line breaks and null bytes in RTF are layout and not text.
          closeGroup();
        } else if (c != '\r' && c != '\n' && c != '\0') {
          textByte(c);
        }
        return;
      case Lex::Escape:
        if (isLetter(c)) {
          word_.assign(1, c);
          lex_ = Lex::Word;
        } else if (c == '\'') {
          hex_ = 0;
          hexDigits_ = 0;
          lex_ = Lex::Hex;
        } else {
          lex_ = Lex::Text;
          // A backslash before a line break means the same as \par.
          if (c == '\r' || c == '\n') {
            controlWord("par", std::nullopt);
          } else {
            controlSymbol(c);
          }
        }
        return;
      case Lex::Word:
        if (isLetter(c)) {
          // The letters past the longest word are read and dropped: the word is passed over.
          if (word_.size() == kMaxWordLength) {
            overlong_ = true;
          } else {
            word_.push_back(c);
          }
          return;
        }
        if (c == '-' || isDigit(c)) {
          negative_ = c == '-';
          digits_ = 0;
          value_ = 0;
          lex_ = Lex::Param;
          if (negative_) return;
          // The first digit is not consumed here; the parameter state reads it again and counts
          // it.
          continue;
        }
        lex_ = Lex::Text;
        endWord(std::nullopt);
        if (c == ' ' || stopped_) return;
        continue;
      case Lex::Param:
        if (isDigit(c)) {
          // Digits past the longest parameter, or beyond 32 bits, are read and dropped:
          // the word with its parameter is passed over.
          if (digits_ <= kMaxDigits) ++digits_;  // counted to one past the longest
          if (overlong_) return;
          value_ = value_ * 10 + (c - '0');
          // The comparison is made in 64 bits on the value without its sign, since the negative
          // side reaches one further: 2147483648 is allowed after a minus, 2147483647 without one.
          const std::int64_t limit = negative_ ? -std::int64_t{std::numeric_limits<std::int32_t>::min()}
                                               : std::int64_t{std::numeric_limits<std::int32_t>::max()};
          if (digits_ > kMaxDigits || value_ > limit) overlong_ = true;
          return;
        }
        // Must come before endWord: for \bin5 that call sets the binary state, which a later
        // assignment would undo.
        lex_ = Lex::Text;
        if (digits_ == 0) {
          endWord(std::nullopt);  // a '-' without digits is text
          if (!stopped_) textByte('-');
        } else {
          endWord(static_cast<std::int32_t>(negative_ ? -value_ : value_));
        }
        // One blank after a control word belongs to the word and does not appear in the text.
        if (c == ' ' || stopped_) return;
        continue;
      case Lex::Hex: {
        const int value = hexValue(c);
        if (value < 0) {
          lex_ = Lex::Text;  // a broken escape gives nothing
          // The byte that broke the escape is read again as ordinary input, so in \'4g the "g"
          // remains.
          continue;
        }
        hex_ = hex_ * 16 + value;
        if (++hexDigits_ == 2) {
          lex_ = Lex::Text;
          // Marked as escaped, so that \'3b in a font name is a semicolon in the name and not the
          // end of the entry.
          textByte(static_cast<char>(hex_), true);
        }
        return;
      }
      case Lex::Binary:
        // Reached by the byte that ended the length in a word like \bin5 without a blank: that
        // byte is already the first of the data. The following ones are skipped in run.
        if (--binaryLeft_ == 0) lex_ = Lex::Text;
        return;
    }
  }
}

void RtfReader::endWord(std::optional<std::int32_t> parameter) {
  std::string word = std::move(word_);
  word_.clear();
  if (overlong_) {
    // Read as a word no reader knows: it sets nothing and counts as one fallback character.
    overlong_ = false;
    damaged_ = true;
    word.clear();
    parameter.reset();
  }
  controlWord(word, parameter);
}

bool RtfReader::skipsFallback() {
  if (fallbackLeft_ == 0) return false;
  --fallbackLeft_;
  return true;
}

void RtfReader::controlWord(std::string_view name, std::optional<std::int32_t> parameter) {
  if (groups_.empty()) return;  // before the document's first brace there is nothing to set
  const auto found = words().find(name);
  const bool known = found != words().end();
  const Word word = known ? found->second.word : Word::Character;

  // Comes before the checks for skipped groups, because binary data there may hold bytes that look
  // like braces and would upset the group count.
  if (known && word == Word::Binary && parameter.value_or(0) > 0) {
    binaryLeft_ = *parameter;
    lex_ = Lex::Binary;
  }
  if (skippedDepth_ > 0) return;
  const Destination destination = group().destination;
  if (destination == Destination::Skip || !known) {
    // An unknown word does nothing but still counts as one fallback character.
    if (destination != Destination::Skip) skipsFallback();
    return;
  }
  if (skipsFallback()) return;

  switch (word) {
    case Word::Ansi: return setDocumentCodePage(1252);
    case Word::Mac: return setDocumentCodePage(10000);
    case Word::Pc: return setDocumentCodePage(437);
    case Word::Pca: return setDocumentCodePage(850);
    case Word::AnsiCodePage:
      if (parameter && *parameter >= 0) setDocumentCodePage(*parameter == 0 ? GetACP() : static_cast<UINT>(*parameter));
      return;
    case Word::DefaultFont:
      if (parameter) {
        // Held text in the default font must get the old default, so it goes out before the number
        // changes.
        flush();
        defaultFont_ = *parameter;
      }
      return;
    case Word::FontTable:
      flush();
      group().destination = Destination::FontTable;
      return;
    case Word::SkippedDestination:
      flush();
      group().destination = Destination::Skip;
      return;
    case Word::Font:
      if (!parameter) return;
      // In the font table \f starts a new entry; in text it selects a font.
      if (destination == Destination::FontTable) {
        fontEntryStart(*parameter);
      } else {
        flush();
        group().font = *parameter;
      }
      return;
    case Word::Charset:
      if (destination == Destination::FontTable && entry_ >= 0 && parameter) entryCharset_ = *parameter;
      return;
    case Word::Plain:
      flush();
      // -1 stands for the default font, looked up when the text is flushed.
      group().font = -1;
      group().bold = false;
      return;
    case Word::Bold:
      flush();
      // \b without a number switches bold on, \b0 switches it off.
      group().bold = parameter.value_or(1) != 0;
      return;
    case Word::FallbackCount:
      if (parameter && *parameter >= 0) group().fallbackCount = *parameter;
      return;
    case Word::Unicode:
      if (!parameter || *parameter < std::numeric_limits<std::int16_t>::min() ||
          *parameter > std::numeric_limits<std::uint16_t>::max()) {
        return;
      }
      if (destination == Destination::Text) {
        beginText();
        // Bytes that came before have to be decoded first, or this character would overtake them.
        decodeBytes(true);
        text_.push_back(static_cast<char16_t>(*parameter < 0 ? *parameter + 0x10000 : *parameter));
        if (text_.size() >= kHeldText) flush();
      }
      // Set outside normal text as well, so that the replacement characters in a font name are
      // dropped there too.
      fallbackLeft_ = group().fallbackCount;
      return;
    case Word::Character:
      if (destination == Destination::Text) {
        beginText();
        decodeBytes(true);
        text_.push_back(found->second.character);
        if (text_.size() >= kHeldText) flush();
      }
      return;
    case Word::Cell:
      // The tab waits until more text follows, so the last cell of a row gets none: a\cell
      // b\cell\row gives a, tab, b and a paragraph break.
      if (destination == Destination::Text) cellPending_ = true;
      return;
    case Word::Row:
      if (destination == Destination::Text) {
        cellPending_ = false;
        decodeBytes(true);
        text_.push_back(RichDocument::kParagraphBreak);
        if (text_.size() >= kHeldText) flush();
      }
      return;
    case Word::Binary: return;
  }
}

void RtfReader::controlSymbol(char c) {
  if (groups_.empty() || skippedDepth_ > 0) return;
  const Destination destination = group().destination;
  if (c == '*') {
    flush();
    // \* marks a destination that readers may ignore; here the rest of the group is skipped
    // whether or not its word is known.
    group().destination = Destination::Skip;
    return;
  }
  if (destination == Destination::Skip) return;
  // textByte counts the fallback character itself, so this has to return before the check below,
  // or one character would be counted twice.
  if (c == '\\' || c == '{' || c == '}') return textByte(c, true);
  if (skipsFallback()) return;
  char16_t character = 0;
  switch (c) {
    case '~': character = u'\u00A0'; break;
    case '-': character = u'\u00AD'; break;
    case '_': character = u'\u2011'; break;
    default: return;
  }
  if (destination == Destination::Text) {
    beginText();
    decodeBytes(true);
    text_.push_back(character);
  }
}

void RtfReader::textByte(char c, bool escaped) {
  if (groups_.empty() || skippedDepth_ > 0) return;
  const Destination destination = group().destination;
  if (destination == Destination::Skip || skipsFallback()) return;
  if (destination == Destination::FontTable) {
    // Bytes in the font table before the first \f belong to no entry.
    if (entry_ < 0) return;
    if (c == ';' && !escaped) return fontEntryEnd();
    if (entryName_.size() < kMaxFaceBytes) entryName_.push_back(c);
    return;
  }
  beginText();
  bytes_.push_back(c);
  // Passing false lets the decoder keep a lead byte at the end of the buffer until its second byte
  // arrives.
  if (bytes_.size() >= kHeldText) decodeBytes(false);
  if (text_.size() >= kHeldText) flush();
}

void RtfReader::openGroup() {
  // A brace ends the run of fallback characters, even if fewer came than announced.
  fallbackLeft_ = 0;
  if (!opened_) {
    opened_ = true;
    groups_.emplace_back();
    return;
  }
  // Groups nested too deeply are merely counted and their content is dropped; the count pairs
  // their closing braces, so the outer groups still close correctly.
  if (groups_.size() >= kMaxDepth || skippedDepth_ > 0) {
    ++skippedDepth_;
    return;
  }
  flush();
  // The new group starts with a copy of the outer one's settings; removing it restores them.
  groups_.push_back(groups_.back());
}

void RtfReader::closeGroup() {
  fallbackLeft_ = 0;
  if (skippedDepth_ > 0) {
    --skippedDepth_;
    return;
  }
  if (groups_.empty()) return;
  // Has to run before the group is removed, since the format and code page of the held text come
  // from it.
  flush();
  // An entry whose name lacks its semicolon ends with the group.
  if (group().destination == Destination::FontTable) fontEntryEnd();
  groups_.pop_back();
  if (groups_.empty()) stopped_ = true;  // the document's closing brace
}

void RtfReader::beginText() {
  if (!cellPending_) return;
  cellPending_ = false;
  decodeBytes(true);
  text_.push_back(u'\t');
}

void RtfReader::setDocumentCodePage(UINT codePage) {
  // An unusable code page is ignored and the former one stays in force.
  if (!IsValidCodePage(codePage)) return;
  flush();
  documentCodePage_ = codePage;
}

void RtfReader::fontEntryStart(int number) {
  fontEntryEnd();
  entry_ = number;
  entryCharset_.reset();
  entryName_.clear();
}

void RtfReader::fontEntryEnd() {
  if (entry_ < 0) return;
  // At the limit new font numbers are ignored, while a known one can still be redefined.
  if (fonts_.size() < kMaxFonts || fonts_.count(entry_) == 1) {
    Font font;
    if (entryCharset_) {
      const std::optional<UINT> codePage = codePageOfCharset(*entryCharset_);
      if (codePage && IsValidCodePage(*codePage)) font.codePage = codePage;
    }
    // The name is decoded in the code page of its own character set, or else the document's; a
    // name that cannot be decoded becomes empty, and formatOf then uses the default face.
    std::u16string face = codePageToUtf16(font.codePage.value_or(documentCodePage_), entryName_).value_or(u"");
    const std::size_t first = face.find_first_not_of(u' ');
    face.erase(0, first == std::u16string::npos ? face.size() : first);
    // For a name without any other character the search gives npos, and adding one makes it 0,
    // which erases everything.
    face.erase(face.find_last_not_of(u' ') + 1);
    if (face.size() > kMaxFaceLength) face.resize(kMaxFaceLength);
    fonts_[entry_] = Font{font.codePage, std::move(face)};
    // The cached format may still hold the earlier face of this font number.
    formatKey_.reset();
  }
  entry_ = -1;
  entryName_.clear();
}

UINT RtfReader::codePageOf(const Group& group) const {
  const auto found = fonts_.find(group.font >= 0 ? group.font : defaultFont_);
  if (found != fonts_.end() && found->second.codePage) return *found->second.codePage;
  return documentCodePage_;
}

// Keeps the last format, so runs in the same font and weight need no new lookup. The reference is
// to that one cached value, which the next call may change.
const CharFormat& RtfReader::formatOf(const Group& group) {
  const std::pair<int, bool> key(group.font >= 0 ? group.font : defaultFont_, group.bold);
  if (formatKey_ != key) {
    const auto found = fonts_.find(key.first);
    format_.face =
        found != fonts_.end() && !found->second.face.empty() ? found->second.face : document_.defaultFormat().face;
    format_.bold = key.second;
    formatKey_ = key;
  }
  return format_;
}

// With whole set, no more bytes of this run follow, so an unfinished character is completed now;
// otherwise the decoder may keep its first part.
void RtfReader::decodeBytes(bool whole) {
  if (bytes_.empty() && !(whole && decoderHolds_)) return;
  const UINT codePage = codePageOf(group());
  const bool ascii = std::all_of(bytes_.begin(), bytes_.end(), [](char c) { return (c & 0x80) == 0; });
  // Plain ASCII needs no decoder, unless the decoder may hold a lead byte: in code page 932, 83
  // followed by 41 is one character, and the 41 must not become an "A".
  if (ascii && !decoderHolds_ && !isStateful(codePage)) {
    text_.append(bytes_.begin(), bytes_.end());
    bytes_.clear();
    return;
  }
  if (!decoder_ || decoderCodePage_ != codePage) {
    decoder_.emplace(codePage, false);
    decoderCodePage_ = codePage;
  }
  decoder_->decode(bytes_, text_);
  bytes_.clear();
  // Set after every partial decoding, whether or not a byte is really held, because an extra pass
  // through the decoder does no harm.
  decoderHolds_ = !whole;
  if (whole) decoder_->finish(text_);
}

void RtfReader::flush() {
  decodeBytes(true);
  if (text_.empty()) return;
  document_.append(text_, formatOf(group()));
  text_.clear();
  // A full document ends the reading here, and feed then returns false.
  if (document_.full()) stopped_ = true;
}

}  // namespace vesk::richedit
