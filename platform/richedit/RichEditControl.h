#pragma once
// A rich edit control behind a message-only window. It answers:
// - EM_EXLIMITTEXT: the text limit (32,767 characters at first; 0 asks for 65,536);
//   text past it is not taken; EM_GETLIMITTEXT gives it;
// - EM_STREAMIN: SF_RTF, SF_TEXT in the ANSI code page, SF_TEXT | SF_UNICODE (UTF-16LE)
//   and SF_TEXT | SF_USECODEPAGE with the code page in the high word; the stream replaces
//   the text and the result is the number of characters read;
// - EM_STREAMOUT: the same formats out (SF_RTF in the ANSI code page), without a
//   byte-order mark; the result is the number of bytes (UTF-16 units) taken;
// - EM_SETSEL (start −1 keeps only the caret at the selection's end; a negative end is
//   the end of the text), EM_SETTEXTEX (the whole text, or the selection with
//   ST_SELECTION; code page 1200 for UTF-16) and EM_SETCHARFORMAT with SCF_ALL
//   (CFM_FACE, CFM_BOLD).
// A stream format with SFF_SELECTION or one the control does not know gives 0 with
// dwError E_INVALIDARG; other unsupported messages give 0. Messages from several threads
// are handled one at a time; a stream callback must not send messages to its own control.

#include <mutex>

#include "platform/richedit/MessageWindows.h"
#include "platform/richedit/RichDocument.h"
#include "platform/richedit/RichEdit.h"

namespace vesk::richedit {

// The face of text no format was given to.
inline constexpr char16_t kDefaultFace[] = u"Times New Roman";

class RichEditControl final : public windows::MessageWindow {
 public:
  static constexpr std::size_t kDefaultExtendedLimit = 65536;

  RichEditControl();

  LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  LRESULT limitText(LPARAM limit);
  LRESULT streamIn(WPARAM format, EDITSTREAM* stream);
  LRESULT streamOut(WPARAM format, EDITSTREAM* stream);
  LRESULT setSelection(WPARAM start, LPARAM end);
  LRESULT setText(const SETTEXTEX* settings, LPARAM text);
  LRESULT setCharFormat(WPARAM target, const CHARFORMATW* format);

  std::mutex mutex_;
  RichDocument document_;           // guarded by mutex_
  std::size_t selectionStart_ = 0;  // guarded by mutex_
  std::size_t selectionEnd_ = 0;    // guarded by mutex_
};

}  // namespace vesk::richedit
