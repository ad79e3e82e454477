/*
 * Carries a change in leaf-row counts from one header up to the root through each parent level.
 */
#include "dbserver/tables/RowSetLevel.h"

#include "platform/mapi/MapiConstants.h"

namespace DbTableRowSet {

void RowSetLevel::changeHeaderCounts(const std::weak_ptr<DbTableRow::TableRow>& header, std::int32_t countDelta,
                                     std::int32_t unreadDelta) {
  if (countDelta == 0 && unreadDelta == 0) return;
  const DbTableRow::TableRowPtr row = header.lock();
  if (!row) return;
  if (row->rowType != static_cast<std::int32_t>(TBL_EXPANDED_CATEGORY) &&
      row->rowType != static_cast<std::int32_t>(TBL_COLLAPSED_CATEGORY)) {
    return;
  }
  auto& category = static_cast<DbTableRow::TableRowCategory&>(*row);
  // A negative delta works through unsigned wraparound: 5 plus the converted -1 gives 4.
  category.contentCount += static_cast<ULONG>(countDelta);
  category.unreadCount += static_cast<ULONG>(unreadDelta);
  rowSet_->onRowModified(row, row);
  // Only a header that itself hangs under another passes the deltas on, so a top-level one ends
  // the climb.
  if (!row->parent.expired()) parent_->onChildChanged(row->parent, countDelta, unreadDelta);
}

}  // namespace DbTableRowSet
