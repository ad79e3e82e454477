/*
 * Keeps the rows of an aggregated table in groups and each group in its place by a value derived
 * from its leaves. A row finds its group by category value; addRow, eraseRow and moveRow first
 * pass the change to the group's child content, then let one of the check methods compare the row
 * with the header's value. When that value may be out of date, the checks lead to
 * setRepresentativeSortKey, directly or through a rescan of the leaves. All indexes in entries_
 * read their keys out of the shared header rows, so an indexed header value may change only
 * through the container.
 */
#include "dbserver/tables/AggregationRowSet.h"

#include <functional>

#include "common/ErrorLocation.h"
#include "common/SizeCast.h"
#include "dbserver/tables/CategoryRowSet.h"
#include "dbserver/tables/DbTableRowSetIterators.h"
#include "dbserver/tables/LeafRowSet.h"
#include "platform/mapi/MapiConstants.h"

namespace DbTableRowSet {

namespace {

bool isDescending(const DbTableSortParamsPtr& params) noexcept {
  return params->aggregationOrder() == static_cast<ULONG>(TABLE_SORT_DESCEND);
}

// The greater of two aggregation values, whatever the order of the groups.
bool valueLess(const SPropValue& left, const SPropValue& right) {
  return DbTableSortParams::aggregationValueLess(false, left, right);
}

const SPropValue& valueOf(const DbUtilities::PropValueArrayPtr& keys) noexcept {
  return DbTableSortParams::aggregationValueOf(keys);
}

// A new list with the first value of the row's list (none when it has none).
DbUtilities::PropValueArrayPtr firstValueOf(const DbUtilities::PropValueArrayPtr& keys) {
  const ULONG count = keys && keys->count() > 0 ? 1 : 0;
  return std::make_shared<DbUtilities::PropValueArray>(count, keys ? keys->values() : nullptr);
}

// Every leaf row below a content, in table order, hidden ones included.
void forEachLeaf(const RowSetContent& content, const std::function<void(const DbTableRow::TableRowPtr&)>& visit) {
  // A content that is neither a leaf nor a category level is passed over without a visit.
  if (const auto* leaves = dynamic_cast<const LeafRowSet*>(&content)) {
    for (const auto& row : leaves->entries()) visit(row);
    return;
  }
  if (const auto* categories = dynamic_cast<const CategoryRowSet*>(&content)) {
    for (const auto& item : categories->entries()) forEachLeaf(*item.child, visit);
  }
}

}  // namespace

// Both ordered indexes need the sort direction at construction, because a default ValueLess would
// sort ascending. It is read from the member sortParams_, which the base class has already filled;
// the parameter of similar name has been moved from by then.
AggregationRowSet::AggregationRowSet(IRowEvents* rowSet, IRowSetParent* parent, const InstanceKey& parentKey,
                                     std::int32_t depth, std::int32_t level, DbTableSortParamsPtr sortParams,
                                     RowSetMemory memory)
    : RowSetLevel(kAggregation, rowSet, parent, parentKey, depth, level, std::move(sortParams), std::move(memory)),
      entries_(boost::make_tuple(boost::make_tuple(CategoryValue(), ValueLess{isDescending(sortParams_)}),
                                 boost::make_tuple(RepresentativeValue(), ValueLess{isDescending(sortParams_)}),
                                 Entries::index<rowSetIndex::ByKey>::type::ctor_args())) {}

AggregationRowSet::Entries::iterator AggregationRowSet::findGroup(const DbTableRow::TableRow& row) const {
  const auto& byCategory = entries_.get<rowSetIndex::ByCategory>();
  const SPropValue& value = valueOf(row.aggregationCategoryKeys);
  // lower_bound gives the first group not placed before the value, which may be a different group.
  // With groups 1 and 3 ascending, looking for 2 lands on 3, and the comparison 2 before 3 turns
  // that into "not found".
  const auto found = byCategory.lower_bound(value);
  if (found == byCategory.end() || byCategory.key_comp()(value, CategoryValue()(*found))) return byCategory.end();
  return found;
}

// The reference points into entries_ and holds only while the group stays there. The function name
// passed in is that of the calling check, so the error is raised in its name.
const AggregationRowSet::ContentItem& AggregationRowSet::groupOf(const DbTableRow::TableRowPtr& row,
                                                                 const char* function) const {
  const auto found = row ? findGroup(*row) : entries_.end();
  if (found == entries_.end()) VESK_HERE(function).raise(E_INVALIDARG, L"Invalid row");
  return *found;
}

DbTableRow::TableRowCategoryPtr AggregationRowSet::createGroupRow(const DbTableRow::TableRow& row) const {
  // The first cExpanded category depths start expanded: at depth 0, cExpanded 1 gives an expanded
  // header and cExpanded 0 a collapsed one.
  const SSortOrderSet& set = sortParams_->sortOrderSet();
  const auto rowType = static_cast<std::int32_t>(
      depth_ < static_cast<std::int32_t>(set.cExpanded) ? TBL_EXPANDED_CATEGORY : TBL_COLLAPSED_CATEGORY);
  auto header = std::make_shared<DbTableRow::TableRowCategory>(rowType, depth_, rowSet_->nextCategoryNumber());
  header->sortKeys = std::make_shared<DbUtilities::PropValueArray>(0, nullptr);
  header->aggregationCategoryKeys = firstValueOf(row.aggregationCategoryKeys);
  header->aggregationKeys = firstValueOf(row.aggregationKeys);
  header->aggregationHead = header;
  return header;
}

RowSetContentPtr AggregationRowSet::createChild(const DbTableRow::TableRowCategory& header) {
  const SSortOrderSet& set = sortParams_->sortOrderSet();
  // The groups take up one category themselves. At depth 0 with cCategories 1 the child is a leaf
  // level; with cCategories 2 it is a category level at depth 1.
  if (depth_ + 1 < static_cast<std::int32_t>(set.cCategories)) {
    return std::make_shared<CategoryRowSet>(rowSet_, this, header.instanceKey, depth_ + 1, level_ + 1, sortParams_,
                                            memory_);
  }
  return std::make_shared<LeafRowSet>(rowSet_, this, header.instanceKey, depth_ + 1, level_ + 1, sortParams_, memory_);
}

// Unlike eraseRow, which ignores a null row, this raises E_INVALIDARG for one. The last parameter
// is not used, and the child is told false whatever the caller passed.
void AggregationRowSet::addRow(const DbTableRow::TableRowPtr& row, const std::weak_ptr<DbTableRow::TableRow>& parentRow,
                               const RowSetContentPtr& owner, bool) {
  if (!row) VESK_HERE("DbTableRowSet::AggregationRowSet::addRow").raise(E_INVALIDARG);
  auto found = findGroup(*row);
  if (found == entries_.end()) {
    ContentItem item;
    // The header must carry its category and aggregation values before the insert, since the
    // indexes read their keys from it. It is reported as added before the row below it goes into
    // the child.
    item.header = createGroupRow(*row);
    item.header->owner = owner;
    item.header->parent = parentRow;
    item.child = createChild(*item.header);
    found = entries_.insert(item).first;
    rowSet_->onRowAdded(item.header);
  }
  const ContentItem item = *found;
  row->aggregationHead = item.header;
  item.child->addRow(row, item.header, item.child, false);
  // A group just created already has this row's value, so nothing changes for it. In an existing
  // group standing at 5, a row of 9 raises the value to 9, and a row of 3 leaves it.
  checkRepresentativeSortKeyCorrectAfterAdded(row);
}

void AggregationRowSet::eraseRow(const DbTableRow::TableRowPtr& row, bool) {
  if (!row) return;
  const auto found = findGroup(*row);
  if (found == entries_.end()) return;
  // The copy shares ownership of header and child, so both outlive the removal of the entry below,
  // including the instance key passed to erase by reference.
  const ContentItem item = *found;
  item.child->eraseRow(row, false);
  // The header's count must already reflect the child's erase here, as it decides whether the
  // group lives on. A remaining group needs its value checked; an empty one must not reach that
  // check, because a rescan without leaves raises an error.
  if (item.header->contentCount > 0) {
    checkRepresentativeSortKeyCorrectAfterDeleted(row);
    return;
  }
  // The header is reported as erased while its entry is still in the container.
  rowSet_->onRowErased(item.header);
  entries_.get<rowSetIndex::ByKey>().erase(item.header->instanceKey);
}

// Both rows must be non-null, as they are read without a check. If the old row has no group,
// eraseRow does nothing and the new row is simply added.
void AggregationRowSet::moveRow(const DbTableRow::TableRowPtr& oldRow, const DbTableRow::TableRowPtr& newRow,
                                const std::weak_ptr<DbTableRow::TableRow>& parentRow, const RowSetContentPtr& owner) {
  const auto found = findGroup(*oldRow);
  const auto& less = entries_.get<rowSetIndex::ByCategory>().key_comp();
  const SPropValue& oldValue = valueOf(oldRow->aggregationCategoryKeys);
  const SPropValue& newValue = valueOf(newRow->aggregationCategoryKeys);
  // Two values are the same group when neither is placed before the other, which holds for either
  // sort direction.
  if (found != entries_.end() && !less(oldValue, newValue) && !less(newValue, oldValue)) {
    const ContentItem item = *found;
    newRow->aggregationHead = item.header;
    item.child->moveRow(oldRow, newRow, item.header, item.child);
    // The old row is passed because its value may be the one the header stands on. The child must
    // hold the new row by now, since the rescan reads the leaves as they are.
    checkRepresentativeSortKeyCorrectAfterModified(oldRow);
    return;
  }
  eraseRow(oldRow, false);
  addRow(newRow, parentRow, owner, false);
}

void AggregationRowSet::checkRepresentativeSortKeyCorrectAfterAdded(const DbTableRow::TableRowPtr& row) {
  const ContentItem& entry =
      groupOf(row, "DbTableRowSet::AggregationRowSet::checkRepresentativeSortKeyCorrectAfterAdded");
  // A greater value can be taken over without a rescan, since adding a row never lowers the
  // maximum. Equal values leave the header alone.
  if (valueLess(valueOf(entry.header->aggregationKeys), valueOf(row->aggregationKeys))) {
    setRepresentativeSortKey(entry, row->aggregationKeys);
  }
}

void AggregationRowSet::checkRepresentativeSortKeyCorrectAfterDeleted(const DbTableRow::TableRowPtr& row) {
  const ContentItem& entry =
      groupOf(row, "DbTableRowSet::AggregationRowSet::checkRepresentativeSortKeyCorrectAfterDeleted");
  const SPropValue& header = valueOf(entry.header->aggregationKeys);
  const SPropValue& value = valueOf(row->aggregationKeys);
  // Only the loss of a row equal to the header's value can lower the maximum. With leaves 5 and 9,
  // deleting 5 keeps 9 without a rescan; deleting 9 rescans and finds 5. The deleted row must
  // already be out of the child, or it would be found again.
  if (!valueLess(header, value) && !valueLess(value, header)) resetAggregationSortKey(entry);
}

void AggregationRowSet::checkRepresentativeSortKeyCorrectAfterModified(const DbTableRow::TableRowPtr& row) {
  const ContentItem& entry =
      groupOf(row, "DbTableRowSet::AggregationRowSet::checkRepresentativeSortKeyCorrectAfterModified");
  // The header's value is normally at least that of the old row, so a change within a group leads
  // to a rescan. That also catches a rise: a lone row going from 5 to 6 is compared as 5 with 5,
  // and the rescan yields 6.
  if (!valueLess(valueOf(entry.header->aggregationKeys), valueOf(row->aggregationKeys))) {
    resetAggregationSortKey(entry);
  }
}

void AggregationRowSet::resetAggregationSortKey(const ContentItem& entry) {
  DbUtilities::PropValueArrayPtr greatest;
  // A flag of its own marks the first leaf, so a leaf with a null value list is not taken for an
  // empty group. Among equal values the first leaf's list is kept.
  bool found = false;
  forEachLeaf(*entry.child, [&](const DbTableRow::TableRowPtr& row) {
    if (!found || valueLess(valueOf(greatest), valueOf(row->aggregationKeys))) greatest = row->aggregationKeys;
    found = true;
  });
  if (!found) {
    VESK_HERE("DbTableRowSet::AggregationRowSet::resetAggregationSortKey")
        .raise(E_INVALIDARG, L"Empty aggregation group should never happen to exist.");
  }
  setRepresentativeSortKey(entry, greatest);
}

void AggregationRowSet::setRepresentativeSortKey(const ContentItem& entry,
                                                 const DbUtilities::PropValueArrayPtr& values) {
  auto& shown = entries_.get<rowSetIndex::InOrder>();
  // The entry's header must belong to this container, since the position found is used without a
  // check.
  const auto place =
      entries_.project<rowSetIndex::InOrder>(entries_.get<rowSetIndex::ByKey>().find(entry.header->instanceKey));
  // This comparison follows the display direction, unlike valueLess, which is ascending
  // throughout. Ascending with neighbours 5 and 7, a new value of 6 or 7 stays in place, while 8
  // moves the group. The neighbours must be compared before modify, which may relocate the entry.
  const auto& less = shown.key_comp();
  const SPropValue& value = valueOf(values);
  // The group stays where it is while the new value still fits between its neighbours;
  // otherwise it goes after every group whose value is not placed after its own.
  bool moved = place != shown.begin() && less(value, RepresentativeValue()(*std::prev(place)));
  if (const auto next = std::next(place); next != shown.end() && less(RepresentativeValue()(*next), value)) {
    moved = true;
  }
  const ContentItem item = *place;
  // The value is an index key, so it changes inside modify, which restores the order; a plain
  // assignment would leave the index unsorted. The header shares the row's list from here on.
  shown.modify(place, [&values](ContentItem& changed) { changed.header->aggregationKeys = values; });
  if (!moved) return;
  rowSet_->onRowModified(item.header, item.header);
  notifyGroupRowsModified(item);
}

void AggregationRowSet::notifyGroupRowsModified(const ContentItem& entry) {
  // The walk starts at the group's header, which the caller has already reported, and steps past
  // it first. It ends at the next row no deeper than the header or at the end of the table.
  // shared_from_this requires this level to be owned by a shared_ptr.
  DbTableRowSetIterators::RowSetConstIterator row(shared_from_this(),
                                                  std::deque<InstanceKey>{entry.header->instanceKey}, true);
  for (row.increment(); *row && (*row)->depth > entry.header->depth; row.increment()) {
    rowSet_->onRowModified(*row, *row);
  }
}

void AggregationRowSet::onChildChanged(const std::weak_ptr<DbTableRow::TableRow>& header, std::int32_t countDelta,
                                       std::int32_t unreadDelta) {
  changeHeaderCounts(header, countDelta, unreadDelta);
}

void AggregationRowSet::collapseAll() {
  for (const ContentItem& item : entries_) {
    // The row type is not a key of any index, so it can be changed in place. No row event is
    // raised here.
    item.header->rowType = static_cast<std::int32_t>(TBL_COLLAPSED_CATEGORY);
    item.child->collapseAll();
  }
}

InstanceKey AggregationRowSet::firstKey() const {
  return entries_.empty() ? InstanceKey() : entries_.begin()->child->firstKey();
}

InstanceKey AggregationRowSet::lastKey() const {
  return entries_.empty() ? InstanceKey() : entries_.rbegin()->child->lastKey();
}

ULONG AggregationRowSet::totalRowCount() const {
  std::uint64_t total = 0;
  // Each group counts its header as one row. Two groups with 3 and 2 leaves give 7;
  // visibleRowCount gives 5 when the second is collapsed.
  for (const ContentItem& item : entries_) total += std::uint64_t{item.child->totalRowCount()} + 1;
  return size_cast<ULONG>(total);
}

ULONG AggregationRowSet::visibleRowCount() const {
  std::uint64_t total = entries_.size();
  for (const ContentItem& item : entries_) {
    if (item.header->rowType == static_cast<std::int32_t>(TBL_EXPANDED_CATEGORY))
      total += item.child->visibleRowCount();
  }
  return size_cast<ULONG>(total);
}

// The pointer refers to the entry inside the container, so it must not be kept beyond the group's
// removal.
const AggregationRowSet::ContentItem* AggregationRowSet::findEntry(const InstanceKey& key) const {
  const auto& byKey = entries_.get<rowSetIndex::ByKey>();
  const auto found = byKey.find(key);
  return found == byKey.end() ? nullptr : &*found;
}

}  // namespace DbTableRowSet
