#pragma once
// The properties that the store database keeps as columns of the object table instead
// of rows of the property table (subject, display To and Cc, sender and sent-representing
// names and addresses, and for messages the delivery time), and how a property read is
// split between a select on the object table and one on the property table.
//
// Each column's select expression reads the short value, the long value and the
// property-row flags and ends with a blank. Text columns have their own long and flags
// columns; the delivery time stands in for its own long value, and its flags are 2
// (hidden from clients) when it is null or the object is soft-deleted.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/wintypes.h"

class ObjectColumnCatalog {
 public:
  struct Entry {
    USHORT propId;
    std::string columnName;
    std::string selectExpression;
    ULONG propType;
  };
  struct Column {
    USHORT propId;
    ULONG propType;
    std::string columnName;
  };

  // Whether every object row keeps the property as a text column ("x<tag>", PT_UNICODE,
  // with its "long_" and "flags_" columns). The one list of them, which the select
  // builders here, the restriction columns and the table joiner all read.
  static bool isTextColumn(ULONG propId) noexcept;

  // The message catalogue for messages and associated messages (codes 2 and 3), the
  // general one for every other type.
  static const ObjectColumnCatalog& forObjectType(int objectTypeCode);

  // Splits the requested ids (ascending, each found flag reset to false) into the object
  // columns, with the select on the object table (empty when no column is asked), and
  // the ids that remain for the property table.
  void buildSelect(std::map<USHORT, bool>& requested, std::vector<Column>& columns, std::string& sql,
                   std::vector<ULONG>& remaining) const;
  // The select on the property table for the ids; empty for none.
  static void buildPropertySelectByIds(const std::vector<ULONG>& ids, std::string& sql);

  const Entry* find(USHORT propId) const noexcept;
  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  explicit ObjectColumnCatalog(bool withDeliveryTime);

  // Sorted by property id.
  std::vector<Entry> entries_;
};
