#pragma once
// htmlToPlain::PlainTextWriter: where the HTML reader's actions put their text. It
// decodes runs of input bytes with the message's code page, writes replacement texts and
// decoded references, can be switched off (while a document title is read), and keeps
// the last two characters written, so that block tags neither start the text with a
// line break nor write a second one in a row.
//
// What is written is held and goes to the output in long runs, whatever the pieces it
// came in (a lone '&' or '<' is a piece of one byte): flush() hands over what is held.

#include <boost/circular_buffer.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/ILogger.h"
#include "platform/text/CodePageCodec.h"
#include "platform/wintypes.h"

namespace htmlToPlain {

class PlainTextWriter {
 public:
  // `output` (not owned) is the head of the conversion's output chain.
  PlainTextWriter(std::wostream& output, UINT codePage, bool codePageVerified, boost::shared_ptr<ILogger> logger);

  // Every writing operation does nothing at all while output is disabled.

  // Writes the text (an empty one: nothing).
  void replaceToOut(const std::wstring& text);
  // Writes the character of a reference. A value above U+FFFF goes to the stream as its
  // surrogate pair; a value that is no character (a surrogate, above U+10FFFF) as U+FFFD.
  void replaceToOut(std::uint32_t value);
  // As replaceToOut, without a leading CR LF at the very start of the text or right
  // after a CR LF.
  void replaceToOutOptCrLf(const std::wstring& text);
  // Input bytes decoded with the current code page (as UTF-8 when that gives nothing).
  void strToOut(const std::string& bytes);
  // One input byte decoded the same way; only the first character is written.
  void strToOut(char byte);

  // Writes what is held to the output.
  void flush();

  void outputEnabled() { outputEnabled_ = true; }
  void outputDisabled() { outputEnabled_ = false; }
  bool isOutputEnabled() const { return outputEnabled_; }

  UINT codePage() const { return codePage_; }
  void setCodePage(UINT codePage) {
    codePage_ = codePage;
    ++codePageSetCount_;
  }
  // How often the code page was set, also to the one it was.
  std::size_t codePageSetCount() const { return codePageSetCount_; }
  bool codePageVerified() const { return codePageVerified_; }
  const boost::shared_ptr<ILogger>& logger() const { return logger_; }

  // The last two characters written (fewer before two were written).
  std::wstring recentCharacters() const { return {recent_.begin(), recent_.end()}; }

 private:
  void write(const wchar_t* text, std::size_t length);
  // Writes bytes that decode to themselves.
  void writeAscii(std::string_view bytes);
  // What strUtils::toWideOrUtf8 gives for the bytes in the current code page.
  std::wstring decode(std::string_view bytes);
  // Makes the decoder the current code page's.
  void useCodePage();

  std::wostream& output_;
  UINT codePage_;
  std::size_t codePageSetCount_ = 0;
  const bool codePageVerified_;
  bool outputEnabled_ = true;
  const boost::shared_ptr<ILogger> logger_;
  boost::circular_buffer<wchar_t> recent_{2};
  // The decoder of the last code page decoded, kept from run to run: opening one costs
  // more than decoding a short run.
  std::optional<CodePageDecoder> decoder_;
  UINT decoderCodePage_ = 0;
  bool asciiAsItself_ = false;  // ASCII bytes decode to themselves in decoderCodePage_
  std::wstring held_;           // written, not yet handed to the output
};

}  // namespace htmlToPlain
