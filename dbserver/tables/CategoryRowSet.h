#pragma once
// A category level of a rowset tree: one header row per distinct value of one sort
// column, each with the content that holds the rows of that value.

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include "dbserver/tables/RowSetIndexTags.h"
#include "dbserver/tables/RowSetLevel.h"

namespace DbTableRowSet {

class CategoryRowSet : public RowSetLevel, public std::enable_shared_from_this<CategoryRowSet> {
 public:
  struct ContentItem {
    DbTableRow::TableRowCategoryPtr header;
    RowSetContentPtr child;
  };

 private:
  struct HeaderRow {
    using result_type = DbTableRow::TableRowPtr;
    DbTableRow::TableRowPtr operator()(const ContentItem& item) const noexcept { return item.header; }
  };
  struct HeaderKey {
    using result_type = InstanceKey;
    const InstanceKey& operator()(const ContentItem& item) const noexcept { return item.header->instanceKey; }
  };

 public:
  using Entries = boost::multi_index_container<
      ContentItem, boost::multi_index::indexed_by<
                       boost::multi_index::ordered_non_unique<boost::multi_index::tag<rowSetIndex::InOrder>, HeaderRow,
                                                              DbTableSortParams::LessPredicate>,
                       boost::multi_index::hashed_unique<boost::multi_index::tag<rowSetIndex::ByKey>, HeaderKey,
                                                         std::hash<InstanceKey>>>>;

  CategoryRowSet(IRowEvents* rowSet, IRowSetParent* parent, const InstanceKey& parentKey, std::int32_t depth,
                 std::int32_t level, DbTableSortParamsPtr sortParams, RowSetMemory memory = {});

  void onChildChanged(const std::weak_ptr<DbTableRow::TableRow>& header, std::int32_t countDelta,
                      std::int32_t unreadDelta) override;
  void addRow(const DbTableRow::TableRowPtr& row, const std::weak_ptr<DbTableRow::TableRow>& parentRow,
              const RowSetContentPtr& owner, bool silent) override;
  void collapseAll() override;
  bool isEmpty() const override { return entries_.empty(); }
  void eraseRow(const DbTableRow::TableRowPtr& row, bool silent) override;
  // Within one category the row moves in the child; otherwise it is erased and added.
  void moveRow(const DbTableRow::TableRowPtr& oldRow, const DbTableRow::TableRowPtr& newRow,
               const std::weak_ptr<DbTableRow::TableRow>& parentRow, const RowSetContentPtr& owner) override;
  InstanceKey firstKey() const override;
  InstanceKey lastKey() const override;
  ULONG totalRowCount() const override;
  ULONG visibleRowCount() const override;

  // The header of a new category of the row, expanded when its depth is below the
  // expanded count, numbered by the rowset.
  DbTableRow::TableRowCategoryPtr createCategoryRow(const DbTableRow::TableRow& row) const;
  // A category level while categories remain below, else a leaf level.
  RowSetContentPtr createChild(const DbTableRow::TableRowCategory& header);

  // The entry whose header has that instance key, or null.
  const ContentItem* findEntry(const InstanceKey& key) const;
  const Entries& entries() const noexcept { return entries_; }

 private:
  Entries::iterator findCategory(const DbTableRow::TableRowPtr& row) const;

  Entries entries_;
};

}  // namespace DbTableRowSet
