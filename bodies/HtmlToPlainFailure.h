#pragma once
// What the HTML to plain text conversion does when its reader stops before the end of
// the input: the warning it logs, and the fallback that writes the HTML decoded as text.

#include <cstdint>
#include <string>

#include "platform/com/Stream.h"
#include "platform/wintypes.h"

namespace htmlToPlain {

// The warning's text: the subject and the input bytes before and after the place where
// the reader stopped (at most 100 each), decoded with the caller's code page, or in
// hexadecimal when they cannot be decoded.
std::wstring failureText(const std::wstring& subject, const std::string& before, const std::string& after,
                         UINT codePage);

// Seeks both streams back to the positions they had when the conversion began, cuts
// the plain stream there (so that nothing of the reader's text stays behind a shorter
// result) and writes the whole HTML decoded with the code page.
void fallBack(IStream* html, IStream* plain, std::uint64_t htmlPosition, std::uint64_t plainPosition, UINT codePage);

}  // namespace htmlToPlain
