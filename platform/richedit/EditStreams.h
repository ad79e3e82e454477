#pragma once
// The two directions of an EDITSTREAM: the control calls the callback chunk by chunk,
// passing the cookie through, and counts only the bytes the callback reports (clamped
// to the chunk). A non-zero callback result ends the stream and is kept in dwError.

#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/richedit/RichEdit.h"

namespace vesk::richedit {

inline constexpr LONG kStreamChunk = 4096;

// Asks for chunks until the callback reports no bytes, fails or `take` returns false.
void streamFromCallback(EDITSTREAM& stream, const std::function<bool(std::string_view)>& take);

// Hands `bytes` over in chunks of up to kStreamChunk; bytes the callback did not take are
// offered again, until it takes none. Returns the bytes taken.
std::size_t streamToCallback(EDITSTREAM& stream, std::string_view bytes);

}  // namespace vesk::richedit
