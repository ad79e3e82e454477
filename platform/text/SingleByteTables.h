#pragma once
// Single-byte code pages converted by tables of our own, where glibc lacks the Windows
// table (720, DOS Arabic) or reads it otherwise: 875 and 1026 (EBCDIC Greek and Turkish),
// 1255 and 1258 (Hebrew and Vietnamese, which glibc composes with the combining marks
// after a letter, where Windows keeps the two characters), 10000 (Mac Roman: U+2206 and
// U+F8FF at C6 and F0) and 10079 (Mac Icelandic: glibc swaps the dashes at D0 and D1 and
// places Ý, Ð, ð and ý elsewhere). The tables are written by scripts/code-page-tables.py.
//
// IconvConverter opens them under their charset names, between them and UTF-16LE.

#include <cstddef>
#include <optional>

#include "platform/wintypes.h"

struct SingleByteTable {
  UINT codePage;
  static constexpr char16_t kUndefined = 0xFFFF;

  char16_t units[257];  // the unit of each byte (kUndefined: none), and a terminating zero

  // The byte of a unit, when the code page has one (the lowest, should several have it).
  std::optional<unsigned char> byteOf(char16_t unit) const noexcept;
};

// The table a charset name stands for (compared ignoring ASCII case), or null.
const SingleByteTable* singleByteTable(const char* charset) noexcept;
