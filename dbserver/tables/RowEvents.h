#pragma once
// What the levels of a rowset tree report to: every row added, changed or erased, so that
// the owner of the tree can index the rows and queue the table notifications. The
// owner also hands out the category numbers, which are never reused while it lives.

#include "dbserver/tables/TableRow.h"

namespace DbTableRowSet {

class IRowEvents {
 public:
  virtual ~IRowEvents() = default;
  virtual void onRowAdded(const DbTableRow::TableRowPtr& row) = 0;
  virtual void onRowErased(const DbTableRow::TableRowPtr& row) = 0;
  virtual void onRowModified(const DbTableRow::TableRowPtr& oldRow, const DbTableRow::TableRowPtr& newRow) = 0;
  // The next category number: one more than the last one handed out.
  virtual ULONG nextCategoryNumber() = 0;
};

}  // namespace DbTableRowSet
