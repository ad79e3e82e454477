/*
 * Answers the messages of a rich edit control over one document and one selection, holding the
 * control's lock for the whole message. Text coming in is converted before it reaches the
 * document, and output is rendered whole before the callback sees any of it. Replacing text resets
 * or moves the selection, which keeps its offsets within the text.
 */
#include "platform/richedit/RichEditControl.h"

#include <algorithm>

#include "platform/hresults.h"
#include "platform/richedit/EditStreams.h"
#include "platform/richedit/PlainText.h"
#include "platform/richedit/RtfReader.h"
#include "platform/richedit/RtfWriter.h"
#include "platform/text/CodePages.h"

namespace vesk::richedit {
namespace {

constexpr WPARAM kFormatMask = 0x0F;

// The code page of a text stream format; nothing for a format other than text.
std::optional<UINT> textCodePage(WPARAM format) {
  if ((format & kFormatMask) != SF_TEXT) return std::nullopt;
  // Tested first, so UTF-16 wins when a code page is given as well.
  if ((format & SF_UNICODE) != 0) return kUtf16CodePage;
  // Format 0xFDE90021 is text with the code page flag, and its high word gives 65001.
  if ((format & SF_USECODEPAGE) != 0) return static_cast<UINT>((format >> 16) & 0xFFFF);
  return CP_ACP;
}

// The selection flag makes a format unknown, so both stream directions refuse it with
// E_INVALIDARG.
bool isKnownFormat(WPARAM format) {
  return (format & SFF_SELECTION) == 0 && ((format & kFormatMask) == SF_TEXT || (format & kFormatMask) == SF_RTF);
}

// `most` bounds the search for a face name that fills its 32 units without a terminator.
std::u16string_view terminated(const char16_t* text, std::size_t most) {
  std::size_t length = 0;
  while (length < most && text[length] != 0) ++length;
  return {text, length};
}

}  // namespace

RichEditControl::RichEditControl() : document_(CharFormat{kDefaultFace, false}) {}

LRESULT RichEditControl::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  const std::lock_guard lock(mutex_);
  switch (message) {
    case EM_EXLIMITTEXT: return limitText(lParam);
    case EM_GETLIMITTEXT: return static_cast<LRESULT>(document_.limit());
    case EM_STREAMIN: return streamIn(wParam, reinterpret_cast<EDITSTREAM*>(lParam));
    case EM_STREAMOUT: return streamOut(wParam, reinterpret_cast<EDITSTREAM*>(lParam));
    case EM_SETSEL: return setSelection(wParam, lParam);
    case EM_SETTEXTEX: return setText(reinterpret_cast<const SETTEXTEX*>(wParam), lParam);
    case EM_SETCHARFORMAT: return setCharFormat(wParam, reinterpret_cast<const CHARFORMATW*>(lParam));
    default: return 0;
  }
}

LRESULT RichEditControl::limitText(LPARAM limit) {
  // Zero or a negative limit asks for the default, not for an empty text.
  document_.setLimit(limit > 0 ? static_cast<std::size_t>(limit) : kDefaultExtendedLimit);
  return 0;
}

LRESULT RichEditControl::streamIn(WPARAM format, EDITSTREAM* stream) {
  if (stream == nullptr || stream->pfnCallback == nullptr) return 0;
  stream->dwError = 0;
  if (!isKnownFormat(format)) {
    stream->dwError = static_cast<DWORD>(E_INVALIDARG);
    return 0;
  }
  // Reading goes into a separate document, so a refused code page leaves the old text and
  // selection as they were.
  RichDocument read(document_.defaultFormat(), document_.limit());
  if (const std::optional<UINT> codePage = textCodePage(format)) {
    TextReader reader(read, *codePage);
    if (!reader.valid()) {
      stream->dwError = static_cast<DWORD>(E_INVALIDARG);
      return 0;
    }
    streamFromCallback(*stream, [&](std::string_view bytes) { return reader.feed(bytes); });
    // Runs after a callback error too: what arrived before the error becomes the text, and dwError
    // tells the caller.
    reader.finish();
  } else {
    RtfReader reader(read);
    streamFromCallback(*stream, [&](std::string_view bytes) { return reader.feed(bytes); });
    reader.finish();
  }
  document_ = std::move(read);
  selectionStart_ = selectionEnd_ = 0;
  return static_cast<LRESULT>(document_.size());
}

LRESULT RichEditControl::streamOut(WPARAM format, EDITSTREAM* stream) {
  if (stream == nullptr || stream->pfnCallback == nullptr) return 0;
  stream->dwError = 0;
  if (!isKnownFormat(format)) {
    stream->dwError = static_cast<DWORD>(E_INVALIDARG);
    return 0;
  }
  const std::optional<UINT> codePage = textCodePage(format);
  // An RTF format has no code page of its own here, so the writer gets the active one.
  const std::optional<std::string> bytes = codePage ? plainText(document_, *codePage) : writeRtf(document_, GetACP());
  if (!bytes) {
    stream->dwError = static_cast<DWORD>(E_INVALIDARG);
    return 0;
  }
  const std::size_t sent = streamToCallback(*stream, *bytes);
  // The answer counts units for UTF-16 and bytes otherwise: 10 bytes sent as UTF-16 answer 5. For
  // RTF the optional is empty, so the comparison fails and bytes are counted.
  return static_cast<LRESULT>(codePage == kUtf16CodePage ? sent / 2 : sent);
}

LRESULT RichEditControl::setSelection(WPARAM start, LPARAM end) {
  // Narrowing to 32 bits makes -1 recognisable whether it was sent as 0xFFFFFFFF or extended to 64
  // bits.
  const auto first = static_cast<LONG>(start);
  const auto last = static_cast<LONG>(end);
  const std::size_t size = document_.size();
  if (first < 0) {
    // A negative start collapses the selection to its end.
    selectionStart_ = selectionEnd_ = std::min(selectionEnd_, size);
    return 0;
  }
  std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(first), size);
  // A negative end means the end of the text, so 0 and -1 select the whole of it.
  std::size_t to = last < 0 ? size : std::min<std::size_t>(static_cast<std::size_t>(last), size);
  if (from > to) std::swap(from, to);
  selectionStart_ = from;
  selectionEnd_ = to;
  return 0;
}

LRESULT RichEditControl::setText(const SETTEXTEX* settings, LPARAM text) {
  if (settings == nullptr) return 0;
  std::u16string given;
  if (text != 0) {
    if (settings->codepage == kUtf16CodePage) {
      given = terminated(reinterpret_cast<const char16_t*>(text), std::u16string::npos);
    } else {
      const char* bytes = reinterpret_cast<const char*>(text);
      std::optional<std::u16string> decoded = codePageToUtf16(settings->codepage, std::string_view(bytes));
      if (!decoded) return 0;
      given = std::move(*decoded);
    }
  }
  std::u16string converted;
  // A new converter for this text, so a CR that ended an earlier one cannot swallow an LF that
  // begins this one.
  LineBreaks().convert(given, converted);

  if ((settings->flags & ST_SELECTION) == 0) {
    // The new text takes the format of the old first character, or the default if there was none.
    document_.replace(0, document_.size(), converted);
    selectionStart_ = selectionEnd_ = 0;
    return 1;
  }
  const std::size_t inserted = document_.replace(selectionStart_, selectionEnd_, converted);
  // Both ends move behind the inserted text: 3 units put in at offset 4 leave them at 7.
  selectionStart_ = selectionEnd_ = selectionStart_ + inserted;
  return static_cast<LRESULT>(inserted);
}

LRESULT RichEditControl::setCharFormat(WPARAM target, const CHARFORMATW* format) {
  if (format == nullptr || target != SCF_ALL) return 0;
  // Either record will do, since the fields read below lie in the part they share.
  if (format->cbSize != sizeof(CHARFORMATW) && format->cbSize != sizeof(CHARFORMAT2W)) return 0;
  std::optional<std::u16string> face;
  std::optional<bool> bold;
  // A property whose mask bit is clear stays unset here, and the document keeps it as it is.
  if ((format->dwMask & CFM_FACE) != 0) face = std::u16string(terminated(format->szFaceName, LF_FACESIZE));
  if ((format->dwMask & CFM_BOLD) != 0) bold = (format->dwEffects & CFE_BOLD) != 0;
  document_.applyToAll(face, bold);
  return 1;
}

}  // namespace vesk::richedit
