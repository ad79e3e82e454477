#pragma once
// The rows of an in-memory table and the keys that name them.
//
// TableKey: what a row is (leaf or category header), which object and instance it shows,
// its instance key, and the values that decide its place in the sort order. TableRow adds
// the links into the rowset tree: weak references to the content that holds it, to the
// header above it and to the header of its aggregation group, so that a row never keeps
// its container alive. TableRowLeaf shows one object (or one value of a multi-valued
// instance column); TableRowCategory heads a category or an aggregation group.
//
// Rows are held by shared reference only and are read and changed under the lock of
// their table.

#include <cstdint>
#include <deque>
#include <memory>

#include "common/Guid.h"
#include "comsupport/InstanceKey.h"
#include "dbserver/tables/PropValueArray.h"

namespace DbTableRowSet {
class RowSetContent;
}

namespace DbTableRow {

// The leaf form (object and instance) for a leaf row (TBL_LEAF_ROW), the category form
// (category number) for every other row type.
InstanceKey makeRowInstanceKey(std::int32_t rowType, const Guid& objectId, std::int32_t instance,
                               ULONG categoryNumber) noexcept;

class TableKey {
 public:
  // Row type 0, the null object, every number 0, an empty instance key, no value lists.
  TableKey() noexcept;
  TableKey(std::int32_t rowType, const Guid& objectId, std::int64_t version, std::int32_t instance,
           ULONG categoryNumber, std::int32_t childNumber) noexcept;
  TableKey(const TableKey& other) { assign(other, false); }
  TableKey& operator=(const TableKey& other) {
    if (this != &other) assign(other, false);
    return *this;
  }
  virtual ~TableKey();

  // The key's aggregation values; a row answers those of its aggregation group header.
  virtual DbUtilities::PropValueArrayPtr representativeKeys() const;

  // Copies the identity fields and shares the sort and aggregation-category values; the
  // aggregation values become the source's representative ones. The instance key is
  // copied, or made anew from the copied fields when rebuild is set.
  void assign(const TableKey& source, bool rebuild);

  // TBL_LEAF_ROW, TBL_EXPANDED_CATEGORY or TBL_COLLAPSED_CATEGORY; 0 in a default key.
  std::int32_t rowType;
  Guid objectId;
  std::int64_t version;
  std::int32_t instance;
  ULONG categoryNumber;
  // The attachment number in attachment tables, the row id in recipient tables.
  std::int32_t childNumber;
  InstanceKey instanceKey;
  DbUtilities::PropValueArrayPtr sortKeys;
  DbUtilities::PropValueArrayPtr aggregationKeys;
  DbUtilities::PropValueArrayPtr aggregationCategoryKeys;
};

class TableRow : public TableKey {
 public:
  DbUtilities::PropValueArrayPtr representativeKeys() const override;

  // Whether the client sees the row: it is at the top, or every header above it is
  // expanded.
  bool isVisible() const;
  // Whether the row and every header above it are expanded headers.
  bool isExpandedPath() const;
  // Expands the row and the headers above it that are collapsed and lie at depth level or
  // above.
  void expandUpTo(std::int32_t level);
  // The instance keys from the outermost header down to the row itself.
  std::deque<InstanceKey> path() const;
  // The first key of the content that holds the row; empty when that content is gone.
  InstanceKey ownerFirstKey() const;

  std::int32_t depth = 0;
  std::weak_ptr<DbTableRowSet::RowSetContent> owner;
  std::weak_ptr<TableRow> parent;
  // The group header in aggregated tables; a group header refers to itself.
  std::weak_ptr<TableRow> aggregationHead;

 protected:
  TableRow(std::int32_t rowType, std::int32_t depth, const Guid& objectId, std::int64_t version, std::int32_t instance,
           ULONG categoryNumber, std::int32_t childNumber) noexcept;
};

class TableRowLeaf : public TableRow {
 public:
  TableRowLeaf(std::int32_t depth, ULONG categoryNumber, const Guid& objectId, std::int64_t version,
               std::int32_t instance, std::int32_t childNumber) noexcept;

  bool unread = false;
};

class TableRowCategory : public TableRow {
 public:
  TableRowCategory(std::int32_t rowType, std::int32_t depth, ULONG categoryNumber) noexcept;

  // Leaf rows anywhere below the header, and the unread ones among them.
  ULONG contentCount = 0;
  ULONG unreadCount = 0;
};

using TableKeyPtr = std::shared_ptr<TableKey>;
using TableRowPtr = std::shared_ptr<TableRow>;
using TableRowLeafPtr = std::shared_ptr<TableRowLeaf>;
using TableRowCategoryPtr = std::shared_ptr<TableRowCategory>;

}  // namespace DbTableRow
