#pragma once
// Incremental conversion between a Windows code page and UTF-16, for text that arrives in
// pieces (streams). A text fed in any split gives what MultiByteToWideChar and
// WideCharToMultiByte (CodePages.h) give for it whole, under the same rules: a sequence
// (or a surrogate pair) cut off at the end of a piece waits for the next piece, and
// finish() ends the text, decoding what is still held as cut off, or returning a stateful
// encoding to its initial state.
//
// The errors are the Win32 codes of the conversions: ERROR_SUCCESS, or
// ERROR_NO_UNICODE_TRANSLATION when strict conversion meets invalid input. Once an error
// was reported the converter is spent.

#include <optional>
#include <string>
#include <string_view>

#include "platform/text/HzText.h"
#include "platform/text/Iconv.h"
#include "platform/wintypes.h"

class CodePageDecoder {
 public:
  // CP_ACP is the ANSI code page. Strict decoding fails on bytes the code page does not
  // define (MB_ERR_INVALID_CHARS); lenient decoding makes U+FFFD of them.
  CodePageDecoder(UINT codePage, bool strict);

  // False for a code page that is not converted (1200 and 1201 among them). HZ (52936)
  // is decoded, not encoded.
  bool valid() const noexcept { return valid_; }

  // Appends the UTF-16 of the next piece to `out`.
  DWORD decode(std::string_view bytes, std::u16string& out);
  // Ends the text: a sequence still held is decoded as cut off.
  DWORD finish(std::u16string& out);

 private:
  DWORD run(std::string_view bytes, bool last, std::u16string& out);

  UINT codePage_;
  bool strict_;
  bool valid_ = false;
  IconvConverter converter_;
  bool oneByOne_ = false;     // the converter is fed one character at a time (iconvConsumesInvalid)
  std::optional<HzToGb> hz_;  // HZ goes to the converter as EUC-CN
  std::string pending_;
};

class CodePageEncoder {
 public:
  // CP_ACP is the ANSI code page. Strict encoding (CP_UTF8 only, WC_ERR_INVALID_CHARS)
  // fails on unpaired surrogates; otherwise UTF-8 makes U+FFFD of them, and the other
  // code pages give the replacement for them as for every character they lack.
  CodePageEncoder(UINT codePage, bool strict);

  bool valid() const noexcept { return valid_; }

  // What stands for a character the code page lacks. By default it is "?" in the code
  // page's own bytes. A default byte is written as it is (WideCharToMultiByte's default
  // character); a fallback text is converted in the code page, and what the code page
  // lacks of it becomes the byte "?". Neither applies to UTF-8, which lacks nothing.
  void setDefaultByte(char byte) noexcept { defaultByte_ = byte; }
  void setFallback(std::u16string text) { fallback_ = std::move(text); }

  // Appends the bytes of the next piece to `out`.
  DWORD encode(std::u16string_view text, std::string& out);
  // Ends the text: a high surrogate still held is unpaired, a stateful encoding returns
  // to its initial state.
  DWORD finish(std::string& out);

  // True once a character was replaced.
  bool usedDefault() const noexcept { return usedDefault_; }

 private:
  DWORD run(std::u16string_view text, bool last, std::string& out);
  DWORD convertUnits(std::u16string_view text, bool fallbackText, std::string& out);
  DWORD convertSegment(std::u16string_view text, bool fallbackText, std::string& out);
  // Writes what stands for a missing character; within the fallback text itself, "?".
  void replaceMissing(bool fallbackText, std::string& out);

  UINT codePage_;
  bool strict_;
  bool valid_ = false;
  IconvConverter converter_;
  std::u16string pending_;
  std::optional<char> defaultByte_;
  std::u16string fallback_ = u"?";
  bool usedDefault_ = false;
};
