#pragma once
// Writes a document as RTF: "{\rtf1\ansi\ansicpg<code page>\deff0", the font table of
// the faces its runs use, then the text, with \par between paragraphs, \tab for tabs,
// \\ \{ \} escaped, \b where the text is bold, the code page's other bytes as \'hh and
// every character outside the code page as \uN with one fallback character (\uc1).

#include <string>

#include "platform/richedit/RichDocument.h"
#include "platform/wintypes.h"

namespace vesk::richedit {

std::string writeRtf(const RichDocument& document, UINT codePage);

}  // namespace vesk::richedit
