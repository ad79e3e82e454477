#pragma once
// Measures of UTF-8 text for the store database's external functions.

#include <unicode/umachine.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace cacheudf {

// The length of UTF-8 text in UTF-16 code units, the unit in which MAPI sizes
// strings: every byte that is not a continuation byte counts one, a lead byte of
// a four-byte sequence two.
std::size_t utf16Units(std::string_view utf8) noexcept;

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool isValidUtf8(std::string_view utf8) noexcept;

// The code points of well-formed UTF-8 text; nothing for any other bytes.
std::optional<std::vector<UChar32>> decodeUtf8(std::string_view utf8);

// The length of the text without an incomplete UTF-8 sequence at its end, as a
// text cut at a byte limit may have.
std::size_t withoutPartialTail(std::string_view utf8) noexcept;

// The prefix part of a subject ("RE: " of "RE: hello"): at most three letters,
// a colon and the white space after it. Empty when the subject does not start
// that way or when that start is not valid UTF-8. The result is a prefix of
// the argument.
std::string_view subjectPrefix(std::string_view utf8) noexcept;

}  // namespace cacheudf
