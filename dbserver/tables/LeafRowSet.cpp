/*
 * Holds the leaf rows of one rowset level in a container indexed both by sort order and by
 * instance key, and reports changes. Adding a row stamps it with its owner, parent and depth
 * before it goes in; the parent then gets the change in row and unread counts, and the rowset the
 * row event. Erasing reports in the opposite order, and a move does both steps silently and
 * reports once.
 */
#include "dbserver/tables/LeafRowSet.h"

#include "common/ErrorLocation.h"
#include "common/SizeCast.h"
#include "platform/mapi/MapiConstants.h"

namespace DbTableRowSet {

namespace {

bool isLeaf(const DbTableRow::TableRow& row) noexcept { return row.rowType == static_cast<std::int32_t>(TBL_LEAF_ROW); }

// Returned as a number so that callers can use it directly as a change of the unread count; a row
// of another type counts 0.
std::int32_t unreadOf(const DbTableRow::TableRow& row) noexcept {
  const auto* leaf = dynamic_cast<const DbTableRow::TableRowLeaf*>(&row);
  return leaf != nullptr && leaf->unread ? 1 : 0;
}

// Compares from the given level through all the others, so the tie-breaks take part. Without
// parameters the default predicate orders rows by ownership.
DbTableSortParams::LessPredicate leafPredicate(const DbTableSortParamsPtr& params, std::int32_t level) {
  return params ? params->createLessPredicate(params, level, DbTableSortParams::kAllLevels)
                : DbTableSortParams::LessPredicate();
}

}  // namespace

// The arguments are moved into the base first, so the index and the allocator must be built from
// the members sortParams_ and memory_.
LeafRowSet::LeafRowSet(IRowEvents* rowSet, IRowSetParent* parent, const InstanceKey& parentKey, std::int32_t depth,
                       std::int32_t level, DbTableSortParamsPtr sortParams, RowSetMemory memory)
    : RowSetLevel(kLeaf, rowSet, parent, parentKey, depth, level, std::move(sortParams), std::move(memory)),
      entries_(boost::make_tuple(boost::make_tuple(boost::multi_index::identity<DbTableRow::TableRowPtr>(),
                                                   leafPredicate(sortParams_, level)),
                                 Entries::index<rowSetIndex::ByKey>::type::ctor_args()),
               Entries::allocator_type(resourceOf(memory_))) {}

LeafRowSet::LeafRowSet(IRowEvents* rowSet, IRowSetParent* parent, RowSetMemory memory)
    : LeafRowSet(rowSet, parent, InstanceKey(), 0, 0, nullptr, std::move(memory)) {}

void LeafRowSet::addRow(const DbTableRow::TableRowPtr& row, const std::weak_ptr<DbTableRow::TableRow>& parentRow,
                        const RowSetContentPtr& owner, bool silent) {
  if (!row || !isLeaf(*row)) VESK_HERE("DbTableRowSet::LeafRowSet::addRow").raise(E_INVALIDARG);
  row->owner = owner;
  row->parent = parentRow;
  row->depth = depth_;
  // A load reads the rows mostly in their sort order: a row that belongs after the last
  // one goes in without a search.
  entries_.insert(entries_.end(), row);
  if (silent) return;
  parent_->onChildChanged(row->parent, 1, unreadOf(*row));
  rowSet_->onRowAdded(row);
}

void LeafRowSet::eraseRow(const DbTableRow::TableRowPtr& row, bool silent) {
  if (!row) VESK_HERE("DbTableRowSet::LeafRowSet::eraseRow").raise(E_INVALIDARG);
  auto& byKey = entries_.get<rowSetIndex::ByKey>();
  const auto found = byKey.find(row->instanceKey);
  // A row that is not held is ignored without any report, before its type is checked.
  if (found == byKey.end()) return;
  if (!isLeaf(*row)) VESK_HERE("DbTableRowSet::LeafRowSet::eraseRow").raise(E_INVALIDARG);
  // Reported while the row is still in the container, so the receivers can still find it.
  if (!silent) {
    rowSet_->onRowErased(row);
    parent_->onChildChanged(row->parent, -1, -unreadOf(*row));
  }
  // The entry is found by key, so the row passed in may be another object with the same instance
  // key. Erasing through one index removes it from both.
  byKey.erase(found);
}

void LeafRowSet::moveRow(const DbTableRow::TableRowPtr& oldRow, const DbTableRow::TableRowPtr& newRow,
                         const std::weak_ptr<DbTableRow::TableRow>& parentRow, const RowSetContentPtr& owner) {
  eraseRow(oldRow, true);
  addRow(newRow, parentRow, owner, true);
  // The number of rows stays the same and only the unread count can change: replacing an unread
  // row by a read one gives 0 - 1 = -1.
  parent_->onChildChanged(parentRow, 0, unreadOf(*newRow) - unreadOf(*oldRow));
  rowSet_->onRowModified(oldRow, newRow);
}

// An empty level gives a default key, so the caller need not check first.
InstanceKey LeafRowSet::firstKey() const { return entries_.empty() ? InstanceKey() : (*entries_.begin())->instanceKey; }

InstanceKey LeafRowSet::lastKey() const { return entries_.empty() ? InstanceKey() : (*entries_.rbegin())->instanceKey; }

ULONG LeafRowSet::totalRowCount() const { return size_cast<ULONG>(entries_.size()); }

DbTableRow::TableRowPtr LeafRowSet::findEntry(const InstanceKey& key) const {
  const auto& byKey = entries_.get<rowSetIndex::ByKey>();
  const auto found = byKey.find(key);
  return found == byKey.end() ? nullptr : *found;
}

}  // namespace DbTableRowSet
