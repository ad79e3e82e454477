#pragma once
// BSTR: the length-prefixed UTF-16 text that COM hands to clients, in task memory.
//
// Layout: the block starts 8 bytes before the text (keeping the text 8-byte aligned); its
// bytes 4 to 7, just before the first character, hold the text's length in bytes (32-bit);
// a zero unit follows the text. A length whose byte count does not fit those 32 bits is
// refused (null), as is exhausted memory.

#include "platform/wintypes.h"

// A copy of a zero-terminated text (up to its first zero unit); null for a null text.
BSTR SysAllocString(const OLECHAR* text) noexcept;

// A text of `length` units copied from `text` (zero units included), or zero-filled when
// `text` is null.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) noexcept;

// Frees a text made by the functions above; null does nothing.
void SysFreeString(BSTR text) noexcept;

// The length in units (0 for null).
UINT SysStringLen(BSTR text) noexcept;
