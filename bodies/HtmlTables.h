#pragma once
// The five name tables of the HTML reader: character entities (one UTF-16 code unit
// each) and the tag names that write a line break, a bullet or a blank, or that switch
// the output off. Built once, on first use, and only read afterwards.

#include <string>

#include "bodies/NameTable.h"

namespace htmlToPlain {

struct HtmlTables {
  // The 252 character entities of HTML 4.01 (Latin-1, symbols, special), with "nbsp"
  // as an ordinary blank.
  NameTable<char16_t> entities;
  // Tags whose opening writes a text: block and list tags a line break, li a bullet,
  // table cells a blank.
  NameTable<std::wstring> openingTags;
  // Tags without content: br a line break, hr two.
  NameTable<std::wstring> emptyTags;
  // Tags whose closing ends a line.
  NameTable<std::wstring> closingTags;
  // The document title, whose text is not written.
  NameTable<std::wstring> titleTags;
};

// The process's tables (thread-safe first use).
const HtmlTables& htmlTables();

}  // namespace htmlToPlain
