#pragma once
// The font character sets of RTF (\fcharset) and the code pages they stand for.

#include <optional>

#include "platform/wintypes.h"

namespace vesk::richedit {

// The code page of a character set; none for the default character set (1), which
// means the document's code page, and for numbers that name no character set.
std::optional<UINT> codePageOfCharset(int charset) noexcept;

// The character set whose text is in `codePage`; the default character set (1) when
// none is.
int charsetOfCodePage(UINT codePage) noexcept;

}  // namespace vesk::richedit
