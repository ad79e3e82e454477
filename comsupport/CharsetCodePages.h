#pragma once
// Character-set names (as a message or an HTML part declares them) to Windows code pages,
// and code pages to the names under which libiconv knows them. Names compare with
// ASCII-only case folding, without trimming.

#include <cstdint>

// The code page of a charset name, from the main table, then the alias table; 0 when neither
// has it. A null name raises HResultException E_INVALIDARG.
std::uint16_t getCodePageFromCharset(const char* name);

// The libiconv name of a code page (0 is taken as 1252), or null when the table lacks it.
const char* iconvCharsetName(std::uint32_t codePage);
