#pragma once
// The part every level of a rowset tree shares: what it belongs to, where it hangs,
// which sort level it compares first and the memory its entries come from.

#include <cstdint>

#include "dbserver/tables/DbTableSortParams.h"
#include "dbserver/tables/RowEvents.h"
#include "dbserver/tables/RowSetContent.h"
#include "dbserver/tables/RowSetMemory.h"

namespace DbTableRowSet {

class RowSetLevel : public RowSetContent {
 public:
  enum Kind : std::int32_t { kCategory = 0, kLeaf = 1, kAggregation = 2 };

  RowSetLevel(Kind kind, IRowEvents* rowSet, IRowSetParent* parent, const InstanceKey& parentKey, std::int32_t depth,
              std::int32_t level, DbTableSortParamsPtr sortParams, RowSetMemory memory) noexcept
      : kind_(kind),
        rowSet_(rowSet),
        parent_(parent),
        parentKey_(parentKey),
        depth_(depth),
        level_(level),
        sortParams_(std::move(sortParams)),
        memory_(std::move(memory)) {}

  void appendPath(std::deque<InstanceKey>& path) const override {
    if (parentKey_.isEmpty()) return;
    path.push_front(parentKey_);
    parent_->appendPath(path);
  }

  Kind kind() const noexcept { return kind_; }
  const InstanceKey& parentKey() const noexcept { return parentKey_; }
  std::int32_t depth() const noexcept { return depth_; }
  std::int32_t level() const noexcept { return level_; }
  const DbTableSortParamsPtr& sortParams() const noexcept { return sortParams_; }
  const RowSetMemory& memory() const noexcept { return memory_; }

 protected:
  // The header's counts change by the deltas, it is reported modified, and the deltas go
  // on to the header above it: the innermost header is reported first.
  void changeHeaderCounts(const std::weak_ptr<DbTableRow::TableRow>& header, std::int32_t countDelta,
                          std::int32_t unreadDelta);

  const Kind kind_;
  IRowEvents* const rowSet_;
  IRowSetParent* const parent_;
  const InstanceKey parentKey_;
  const std::int32_t depth_;
  const std::int32_t level_;
  const DbTableSortParamsPtr sortParams_;
  // The rowset's pool, handed on to the levels below; empty for the global heap.
  const RowSetMemory memory_;
};

}  // namespace DbTableRowSet
