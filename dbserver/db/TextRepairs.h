#pragma once
// The repairs text gets before it reaches the store database, which holds UTF-8: ANSI
// text (the system's ANSI code page) made UTF-8, and unpaired UTF-16 surrogates replaced.

#include <cstdint>
#include <string>

// The UTF-8 form of `length` bytes of ANSI text; length -1 means up to the terminating
// zero. A null text, a length of 0 or text that does not convert gives an empty string.
// A length of 2^31 or more raises size_cast's std::overflow_error.
std::string ansiToUtf8Len(const char* text, std::int64_t length);
// The UTF-8 form of a zero-terminated ANSI text.
std::string ansiToUtf8(const char* text);

// Replaces every unpaired surrogate (a high unit not directly followed by a low unit, or
// a low unit not directly preceded by a high unit) with U+FFFD, in place; valid pairs and
// the length stay.
void repairUnpairedSurrogates(std::u16string& text);
