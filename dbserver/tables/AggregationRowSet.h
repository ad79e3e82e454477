#pragma once
// The root level of an aggregated table: one header row per group of rows sharing the
// value of the aggregation category column, the groups shown in the order of their
// representative values (the greatest aggregation value among the group's leaf rows).
// The level keeps each representative right as rows come, go and change, moves a group
// when its value changes and reports the group's visible rows at their new places.

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include "dbserver/tables/RowSetIndexTags.h"
#include "dbserver/tables/RowSetLevel.h"

namespace DbTableRowSet {

class AggregationRowSet : public RowSetLevel, public std::enable_shared_from_this<AggregationRowSet> {
 public:
  struct ContentItem {
    DbTableRow::TableRowCategoryPtr header;
    RowSetContentPtr child;
  };

 private:
  struct CategoryValue {
    using result_type = SPropValue;
    const SPropValue& operator()(const ContentItem& item) const noexcept {
      return DbTableSortParams::aggregationValueOf(item.header->aggregationCategoryKeys);
    }
  };
  struct RepresentativeValue {
    using result_type = SPropValue;
    const SPropValue& operator()(const ContentItem& item) const noexcept {
      return DbTableSortParams::aggregationValueOf(item.header->aggregationKeys);
    }
  };
  struct HeaderKey {
    using result_type = InstanceKey;
    const InstanceKey& operator()(const ContentItem& item) const noexcept { return item.header->instanceKey; }
  };

 public:
  // The aggregation value order, descending when the aggregation order is.
  struct ValueLess {
    bool descending = false;
    bool operator()(const SPropValue& left, const SPropValue& right) const {
      return DbTableSortParams::aggregationValueLess(descending, left, right);
    }
  };

  // ByCategory finds a row's group, InOrder is the display order of the groups (equal
  // values in the order they were placed), ByKey finds a group by instance key.
  using Entries = boost::multi_index_container<
      ContentItem,
      boost::multi_index::indexed_by<boost::multi_index::ordered_unique<
                                         boost::multi_index::tag<rowSetIndex::ByCategory>, CategoryValue, ValueLess>,
                                     boost::multi_index::ordered_non_unique<
                                         boost::multi_index::tag<rowSetIndex::InOrder>, RepresentativeValue, ValueLess>,
                                     boost::multi_index::hashed_unique<boost::multi_index::tag<rowSetIndex::ByKey>,
                                                                       HeaderKey, std::hash<InstanceKey>>>>;

  AggregationRowSet(IRowEvents* rowSet, IRowSetParent* parent, const InstanceKey& parentKey, std::int32_t depth,
                    std::int32_t level, DbTableSortParamsPtr sortParams, RowSetMemory memory = {});

  void onChildChanged(const std::weak_ptr<DbTableRow::TableRow>& header, std::int32_t countDelta,
                      std::int32_t unreadDelta) override;
  void addRow(const DbTableRow::TableRowPtr& row, const std::weak_ptr<DbTableRow::TableRow>& parentRow,
              const RowSetContentPtr& owner, bool silent) override;
  void collapseAll() override;
  bool isEmpty() const override { return entries_.empty(); }
  void eraseRow(const DbTableRow::TableRowPtr& row, bool silent) override;
  // Within one group the row moves in the group's content; otherwise it leaves its group
  // and joins another.
  void moveRow(const DbTableRow::TableRowPtr& oldRow, const DbTableRow::TableRowPtr& newRow,
               const std::weak_ptr<DbTableRow::TableRow>& parentRow, const RowSetContentPtr& owner) override;
  // In the order of the aggregation category values, not the display order.
  InstanceKey firstKey() const override;
  InstanceKey lastKey() const override;
  ULONG totalRowCount() const override;
  ULONG visibleRowCount() const override;

  // The header of a new group of the row, with the row's aggregation values.
  DbTableRow::TableRowCategoryPtr createGroupRow(const DbTableRow::TableRow& row) const;
  // A category level while categories remain below the groups, else a leaf level.
  RowSetContentPtr createChild(const DbTableRow::TableRowCategory& header);

  // The representative value follows the row added, deleted or changed (the row as it
  // was); E_INVALIDARG "Invalid row" when the row has no group.
  void checkRepresentativeSortKeyCorrectAfterAdded(const DbTableRow::TableRowPtr& row);
  void checkRepresentativeSortKeyCorrectAfterDeleted(const DbTableRow::TableRowPtr& row);
  void checkRepresentativeSortKeyCorrectAfterModified(const DbTableRow::TableRowPtr& row);
  // The representative value recomputed from every leaf row of the group, hidden ones
  // included.
  void resetAggregationSortKey(const ContentItem& entry);
  // The group takes the value and, when that moves it among the groups, is reported
  // modified with its visible rows.
  void setRepresentativeSortKey(const ContentItem& entry, const DbUtilities::PropValueArrayPtr& values);
  void notifyGroupRowsModified(const ContentItem& entry);

  // The entry whose header has that instance key, or null.
  const ContentItem* findEntry(const InstanceKey& key) const;
  const Entries& entries() const noexcept { return entries_; }

 private:
  Entries::iterator findGroup(const DbTableRow::TableRow& row) const;
  const ContentItem& groupOf(const DbTableRow::TableRowPtr& row, const char* function) const;

  Entries entries_;
};

}  // namespace DbTableRowSet
