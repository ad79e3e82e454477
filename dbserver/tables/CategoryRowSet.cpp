/*
 * Groups table rows under category headers, one nested level per category column. A row enters at
 * the outer level, is matched to a header by this level's sort predicate, and is handed to that
 * header's child, which is either a further category level or a leaf level. Headers are created
 * when the first row of a category arrives and dropped when their content count falls to zero.
 * Entries are reachable both in sort order and by instance key, and the two indexes share the same
 * header objects.
 */
#include "dbserver/tables/CategoryRowSet.h"

#include "common/SizeCast.h"
#include "dbserver/tables/LeafRowSet.h"
#include "platform/mapi/MapiConstants.h"

namespace DbTableRowSet {

namespace {

// The predicate of the one column whose value the headers of a level add. With
// aggregation the sort levels below the groups are lowered by one when the predicate is
// made, so the level is raised first: every category level then compares its own column.
DbTableSortParams::LessPredicate categoryPredicate(const DbTableSortParamsPtr& params, std::int32_t level) {
  // With aggregation, level 0 is passed as 1 and lowered back to 0 when the predicate is made; a
  // negative level is passed through unchanged.
  const std::int32_t sortLevel = params->isAggregation() && level >= 0 ? level + 1 : level;
  return params->createLessPredicate(params, sortLevel);
}

}  // namespace

// The predicate is built from the base member sortParams_, since the parameter of similar name has
// already been moved into the base.
CategoryRowSet::CategoryRowSet(IRowEvents* rowSet, IRowSetParent* parent, const InstanceKey& parentKey,
                               std::int32_t depth, std::int32_t level, DbTableSortParamsPtr sortParams,
                               RowSetMemory memory)
    : RowSetLevel(kCategory, rowSet, parent, parentKey, depth, level, std::move(sortParams), std::move(memory)),
      entries_(boost::make_tuple(boost::make_tuple(HeaderRow(), categoryPredicate(sortParams_, level)),
                                 Entries::index<rowSetIndex::ByKey>::type::ctor_args())) {}

CategoryRowSet::Entries::iterator CategoryRowSet::findCategory(const DbTableRow::TableRowPtr& row) const {
  const auto& ordered = entries_.get<rowSetIndex::InOrder>();
  const auto found = ordered.lower_bound(row);
  // lower_bound yields the first header not less than the row, which may belong to a later
  // category. With headers A and C, a row B lands on C, and B < C shows that B has no header yet.
  if (found == ordered.end() || ordered.key_comp()(row, found->header)) return ordered.end();
  return found;
}

DbTableRow::TableRowCategoryPtr CategoryRowSet::createCategoryRow(const DbTableRow::TableRow& row) const {
  const SSortOrderSet& set = sortParams_->sortOrderSet();
  // With cExpanded at 1, headers at depth 0 start expanded and those at depth 1 start collapsed.
  const auto rowType = static_cast<std::int32_t>(
      depth_ < static_cast<std::int32_t>(set.cExpanded) ? TBL_EXPANDED_CATEGORY : TBL_COLLAPSED_CATEGORY);
  auto header = std::make_shared<DbTableRow::TableRowCategory>(rowType, depth_, rowSet_->nextCategoryNumber());
  const ULONG available = row.sortKeys ? row.sortKeys->count() : 0;
  // A header keeps only the sort keys down to its own level: at level 1, a row with three keys
  // gives a header with two. A row without sort keys gives a count of zero.
  const ULONG count = std::min<ULONG>(available, static_cast<ULONG>(level_ + 1));
  header->sortKeys =
      std::make_shared<DbUtilities::PropValueArray>(count, row.sortKeys ? row.sortKeys->values() : nullptr);
  header->aggregationHead = row.aggregationHead;
  return header;
}

RowSetContentPtr CategoryRowSet::createChild(const DbTableRow::TableRowCategory& header) {
  const SSortOrderSet& set = sortParams_->sortOrderSet();
  // With cCategories at 2, depth 0 creates another category level and depth 1 creates the leaf
  // level.
  if (depth_ + 1 < static_cast<std::int32_t>(set.cCategories)) {
    return std::make_shared<CategoryRowSet>(rowSet_, this, header.instanceKey, depth_ + 1, level_ + 1, sortParams_,
                                            memory_);
  }
  return std::make_shared<LeafRowSet>(rowSet_, this, header.instanceKey, depth_ + 1, level_ + 1, sortParams_, memory_);
}

void CategoryRowSet::addRow(const DbTableRow::TableRowPtr& row, const std::weak_ptr<DbTableRow::TableRow>& parentRow,
                            const RowSetContentPtr& owner, bool) {
  auto found = findCategory(row);
  if (found == entries_.end()) {
    ContentItem item;
    item.header = createCategoryRow(*row);
    item.child = createChild(*item.header);
    item.header->owner = owner;
    item.header->parent = parentRow;
    found = entries_.insert(item).first;
    // The header is announced before the row goes to the child, so listeners learn of a category
    // ahead of its content.
    rowSet_->onRowAdded(item.header);
  }
  // The copy holds its own references to header and child, keeping both alive through the child
  // call.
  const ContentItem item = *found;
  item.child->addRow(row, item.header, item.child, false);
}

void CategoryRowSet::onChildChanged(const std::weak_ptr<DbTableRow::TableRow>& header, std::int32_t countDelta,
                                    std::int32_t unreadDelta) {
  changeHeaderCounts(header, countDelta, unreadDelta);
}

void CategoryRowSet::eraseRow(const DbTableRow::TableRowPtr& row, bool) {
  const auto found = findCategory(row);
  if (found == entries_.end()) return;
  const ContentItem item = *found;
  item.child->eraseRow(row, false);
  // This test must follow the child's erase, because the count has to reflect the removed row. The
  // local copy also keeps the header, and the key passed to erase, alive while the entry is
  // removed.
  if (item.header->contentCount == 0) {
    rowSet_->onRowErased(item.header);
    entries_.get<rowSetIndex::ByKey>().erase(item.header->instanceKey);
  }
}

void CategoryRowSet::moveRow(const DbTableRow::TableRowPtr& oldRow, const DbTableRow::TableRowPtr& newRow,
                             const std::weak_ptr<DbTableRow::TableRow>& parentRow, const RowSetContentPtr& owner) {
  const auto found = findCategory(oldRow);
  const auto& less = entries_.get<rowSetIndex::InOrder>().key_comp();
  // Neither row sorting before the other means both share this level's category, so the header
  // stays and the child settles the move. Otherwise the row is erased and added again, which may
  // drop the old header and create a new one.
  if (found != entries_.end() && !less(newRow, oldRow) && !less(oldRow, newRow)) {
    const ContentItem item = *found;
    item.child->moveRow(oldRow, newRow, item.header, item.child);
    return;
  }
  eraseRow(oldRow, false);
  addRow(newRow, parentRow, owner, false);
}

void CategoryRowSet::collapseAll() {
  for (const ContentItem& item : entries_) {
    item.header->rowType = static_cast<std::int32_t>(TBL_COLLAPSED_CATEGORY);
    item.child->collapseAll();
  }
}

InstanceKey CategoryRowSet::firstKey() const {
  return entries_.empty() ? InstanceKey() : entries_.begin()->child->firstKey();
}

InstanceKey CategoryRowSet::lastKey() const {
  return entries_.empty() ? InstanceKey() : entries_.rbegin()->child->lastKey();
}

ULONG CategoryRowSet::totalRowCount() const {
  std::uint64_t total = 0;
  // The extra one counts the header itself, whether expanded or not: two categories whose children
  // total 3 and 5 give 10. The sum is kept in 64 bits so that it cannot wrap before the cast.
  for (const ContentItem& item : entries_) total += std::uint64_t{item.child->totalRowCount()} + 1;
  return size_cast<ULONG>(total);
}

ULONG CategoryRowSet::visibleRowCount() const {
  // Headers at this level always count, while a child counts only under an expanded header. With
  // children showing 3 and 5 rows and only the second expanded, the result is 7.
  std::uint64_t total = entries_.size();
  for (const ContentItem& item : entries_) {
    if (item.header->rowType == static_cast<std::int32_t>(TBL_EXPANDED_CATEGORY))
      total += item.child->visibleRowCount();
  }
  return size_cast<ULONG>(total);
}

// Searches this level only, not the children. The pointer refers to the stored entry, so it must
// not be used after that entry is erased.
const CategoryRowSet::ContentItem* CategoryRowSet::findEntry(const InstanceKey& key) const {
  const auto& byKey = entries_.get<rowSetIndex::ByKey>();
  const auto found = byKey.find(key);
  return found == byKey.end() ? nullptr : &*found;
}

}  // namespace DbTableRowSet
