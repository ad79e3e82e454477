#pragma once
// The one codec between UTF-8 (std::string), UTF-16 (std::u16string, the text that
// leaves the program or is stored) and UTF-32 (std::wstring, the program's own text).
//
// Nothing is dropped silently: an ill-formed UTF-8 sequence becomes U+FFFD.
// Unpaired UTF-16 surrogates are either replaced by U+FFFD (the default, as the
// platform's own conversions do) or kept (Surrogates::Keep): a kept surrogate travels
// as its own code point through UTF-32 and as a three-byte sequence through UTF-8,
// so that code repairing surrogates can still see it and a round trip restores it.

#include <string>
#include <string_view>

namespace utf {

enum class Surrogates { Replace, Keep };

inline constexpr char32_t kReplacement = 0xFFFD;

std::u16string utf8ToUtf16(std::string_view text, Surrogates surrogates = Surrogates::Replace);
std::string utf16ToUtf8(std::u16string_view text, Surrogates surrogates = Surrogates::Replace);

std::wstring utf16ToWide(std::u16string_view text, Surrogates surrogates = Surrogates::Replace);
std::u16string wideToUtf16(std::wstring_view text, Surrogates surrogates = Surrogates::Replace);

std::wstring utf8ToWide(std::string_view text, Surrogates surrogates = Surrogates::Replace);
std::string wideToUtf8(std::wstring_view text, Surrogates surrogates = Surrogates::Replace);

// A NUL-terminated UTF-16 text as the program's own text (null gives empty text).
std::wstring utf16ToWide(const char16_t* text);

// True when the text is well-formed UTF-8 (no surrogate code points, no overlong forms).
bool isValidUtf8(std::string_view text) noexcept;

// How many bytes at the end of the text begin a sequence that the end cuts off (a lead
// byte and fewer continuation bytes than it announces): 0 to 3. Text that arrives in
// pieces holds them back for the next piece, so that it decodes as it would whole.
std::size_t incompleteUtf8Tail(std::string_view text) noexcept;

inline bool isHighSurrogate(char32_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
inline bool isLowSurrogate(char32_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }
inline bool isSurrogate(char32_t c) noexcept { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace utf
