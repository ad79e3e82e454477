#pragma once
// IndexedFieldsHelper: what of a message reaches the full-text index of the search
// daemon, and in which form.
//
// - The constant lists: the seven inline string tags (kept in columns of the object
//   row), the four property-table ids, the eleven indexed ids (the property-table ids,
//   then the inline tags' ids), the index-blocking ids, the escape set and the columns
//   of every index table. They are constants or built on first use, so no static
//   initialiser depends on another one.
// - The text of a property value and the escaping of text written into daemon
//   statements.
// - The REPLACE INTO statement of one saved object.
//
// Failures raise HResultException; nothing is logged here.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbserver/props/IndexedPropsSource.h"
#include "platform/mapi/MapiStructs.h"

class IndexedFieldsHelper {
 public:
  struct Column {
    std::string name;
    const char* type;  // the daemon type: "string" or "text"
  };

  static const std::array<ULONG, 7>& getInlineStringTags() noexcept;
  static const std::array<std::uint16_t, 4>& getPropertyTableIds() noexcept;
  static const std::array<std::uint16_t, 11>& getIndexedIds() noexcept;
  static const std::array<std::uint16_t, 8>& getIndexBlockingIds() noexcept;
  // The fourteen characters that escapeText marks.
  static std::string_view getEscapeSet() noexcept;
  // "X%08X" of each inline string tag, in tag order; the long columns are "LONG_" + each.
  static const std::vector<std::string>& getInlineColumnNames();
  // The declared columns of an index table, in order (the document id "id" is not
  // declared).
  static const std::vector<Column>& getIndexColumns();

  // Whether the identifier of the value's tag is an indexed id, whatever its type.
  static bool isIndexedProperty(const SPropValue& value) noexcept;
  // Whether it is an id whose conditions keep the index from answering a search.
  static bool isIndexBlockingProperty(const SPropValue& value) noexcept;

  // The text of a string, binary or multi-valued string or binary value: 8-bit strings
  // and binaries as their bytes, Unicode strings as UTF-8, lists run together. A null
  // pointer (of the value, a list or a list element) raises E_INVALIDARG; other types
  // raise MAPI_E_TOO_COMPLEX.
  static void propValueToString(const SPropValue& value, std::string& text);

  // Whether a UTF-8 text holds a word the index can look for: a letter or a digit of any
  // script (punctuation, symbols and blanks only separate words). Invalid bytes are
  // separators.
  static bool hasIndexWord(std::string_view text) noexcept;

  // Puts backslashes before each member of the escape set, in place: three before a
  // backslash, one before an apostrophe, two before the others. The result goes inside
  // an apostrophe-quoted literal, whose level halves the backslashes again.
  static void escapeText(std::string& text);
  // Appends `text` to `out` escaped as escapeText escapes it.
  static void appendEscaped(std::string_view text, std::string& out);

  // The REPLACE INTO statement of one saved object into `tableName`: its indexed
  // properties (a body too large for a value read through its stream), its GUID and its
  // parent's. MAPI_E_NOT_FOUND when no values come back.
  static void getIndexObjectQuery(const std::string& tableName, IndexedPropsSource& object, std::string& statement);

  // Reads a UTF-16 property through its stream into UTF-8 text; the number of bytes
  // read, 0 when the stream cannot be opened or is empty.
  static ULONG readUnicodeStreamProperty(IndexedPropsSource& object, ULONG tag, std::string& text);
};
