#pragma once
// One level of the rowset tree of a loaded table: the rows in sort order (leaf level),
// one header per distinct value of a category column (category level) or one header per
// aggregation group (aggregation level), each header with a child content. The levels
// place rows, make and remove headers, keep the header counts right by deltas and report
// every change to the rowset. The rowset itself is a parent too.

#include <cstdint>
#include <deque>
#include <memory>

#include "comsupport/InstanceKey.h"
#include "dbserver/tables/TableRow.h"

namespace DbTableRowSet {

class IRowSetParent {
 public:
  virtual ~IRowSetParent() = default;
  // Puts the instance key of each header above this content at the front, nearest first.
  virtual void appendPath(std::deque<InstanceKey>& path) const = 0;
  // A header of this content gained or lost leaf rows below it.
  virtual void onChildChanged(const std::weak_ptr<DbTableRow::TableRow>& header, std::int32_t countDelta,
                              std::int32_t unreadDelta) = 0;
};

class RowSetContent : public IRowSetParent {
 public:
  virtual void addRow(const DbTableRow::TableRowPtr& row, const std::weak_ptr<DbTableRow::TableRow>& parentRow,
                      const std::shared_ptr<RowSetContent>& owner, bool silent) = 0;
  virtual void collapseAll() = 0;
  virtual bool isEmpty() const = 0;
  virtual void eraseRow(const DbTableRow::TableRowPtr& row, bool silent) = 0;
  virtual void moveRow(const DbTableRow::TableRowPtr& oldRow, const DbTableRow::TableRowPtr& newRow,
                       const std::weak_ptr<DbTableRow::TableRow>& parentRow,
                       const std::shared_ptr<RowSetContent>& owner) = 0;
  // The instance key of the first (last) row in the tree below, hidden rows included;
  // empty without entries.
  virtual InstanceKey firstKey() const = 0;
  virtual InstanceKey lastKey() const = 0;
  virtual ULONG totalRowCount() const = 0;
  virtual ULONG visibleRowCount() const = 0;
};

using RowSetContentPtr = std::shared_ptr<RowSetContent>;

}  // namespace DbTableRowSet
