#pragma once
// The lowest level of a rowset tree: leaf rows in sort order, found by instance key. The
// sort order is a ranked index, so that a row's place and the row at a place are found
// in logarithmic time (positions and moves of far-reaching cursors).

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/ranked_index.hpp>
#include <boost/multi_index_container.hpp>

#include "dbserver/tables/RowSetIndexTags.h"
#include "dbserver/tables/RowSetLevel.h"

namespace DbTableRowSet {

class LeafRowSet : public RowSetLevel {
  struct RowKey {
    using result_type = InstanceKey;
    const InstanceKey& operator()(const DbTableRow::TableRowPtr& row) const noexcept { return row->instanceKey; }
  };

 public:
  using Entries = boost::multi_index_container<
      DbTableRow::TableRowPtr,
      boost::multi_index::indexed_by<
          boost::multi_index::ranked_non_unique<boost::multi_index::tag<rowSetIndex::InOrder>,
                                                boost::multi_index::identity<DbTableRow::TableRowPtr>,
                                                DbTableSortParams::LessPredicate>,
          boost::multi_index::hashed_unique<boost::multi_index::tag<rowSetIndex::ByKey>, RowKey,
                                            std::hash<InstanceKey>>>,
      RowSetAllocator<DbTableRow::TableRowPtr>>;

  // Rows ordered by the sort columns from level on and the tie-breaks, their entries
  // taken from memory (the global heap when empty).
  LeafRowSet(IRowEvents* rowSet, IRowSetParent* parent, const InstanceKey& parentKey, std::int32_t depth,
             std::int32_t level, DbTableSortParamsPtr sortParams, RowSetMemory memory = {});
  // The unsorted root of a scratch rowset.
  LeafRowSet(IRowEvents* rowSet, IRowSetParent* parent, RowSetMemory memory = {});

  void onChildChanged(const std::weak_ptr<DbTableRow::TableRow>&, std::int32_t, std::int32_t) override {}
  // Raises E_INVALIDARG for a row that is not a leaf row.
  void addRow(const DbTableRow::TableRowPtr& row, const std::weak_ptr<DbTableRow::TableRow>& parentRow,
              const RowSetContentPtr& owner, bool silent) override;
  void collapseAll() override {}
  bool isEmpty() const override { return entries_.empty(); }
  // Raises E_INVALIDARG for a row that is not a leaf row; a row not here is ignored.
  void eraseRow(const DbTableRow::TableRowPtr& row, bool silent) override;
  // Re-places the row and reports it once as modified.
  void moveRow(const DbTableRow::TableRowPtr& oldRow, const DbTableRow::TableRowPtr& newRow,
               const std::weak_ptr<DbTableRow::TableRow>& parentRow, const RowSetContentPtr& owner) override;
  InstanceKey firstKey() const override;
  InstanceKey lastKey() const override;
  ULONG totalRowCount() const override;
  ULONG visibleRowCount() const override { return totalRowCount(); }

  // Room in the key index for count rows.
  void reserve(std::size_t count) { entries_.get<rowSetIndex::ByKey>().reserve(count); }
  // The row with that instance key, or null.
  DbTableRow::TableRowPtr findEntry(const InstanceKey& key) const;
  const Entries& entries() const noexcept { return entries_; }

 private:
  Entries entries_;
};

}  // namespace DbTableRowSet
