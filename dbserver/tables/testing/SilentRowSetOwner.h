#pragma once
// The rowset and parent of a level under test that ignores every row event and numbers
// the category headers from 1.

#include <cstdint>
#include <deque>
#include <memory>

#include "comsupport/InstanceKey.h"
#include "dbserver/tables/RowEvents.h"
#include "dbserver/tables/RowSetContent.h"

namespace tablesTesting {

class SilentRowSetOwner : public DbTableRowSet::IRowEvents, public DbTableRowSet::IRowSetParent {
 public:
  void onRowAdded(const DbTableRow::TableRowPtr&) override {}
  void onRowErased(const DbTableRow::TableRowPtr&) override {}
  void onRowModified(const DbTableRow::TableRowPtr&, const DbTableRow::TableRowPtr&) override {}
  ULONG nextCategoryNumber() override { return ++counter_; }
  void appendPath(std::deque<InstanceKey>&) const override {}
  void onChildChanged(const std::weak_ptr<DbTableRow::TableRow>&, std::int32_t, std::int32_t) override {}

 private:
  ULONG counter_ = 0;
};

}  // namespace tablesTesting
