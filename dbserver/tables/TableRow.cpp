/*
 * Builds row keys and answers questions about a row by following its weak links upward. Each walk
 * locks one link at a time, so a header or content that no longer exists ends the walk as if the
 * row stood at the top. Key copies go through assign, which asks the source virtually for its
 * aggregation values, so a plain key made from a row keeps its group's values without the link to
 * the group. Expanding changes row types in place; it neither rebuilds keys nor tells the content
 * that holds the rows.
 */
#include "dbserver/tables/TableRow.h"

#include "dbserver/tables/RowSetContent.h"
#include "platform/mapi/MapiConstants.h"

namespace DbTableRow {

InstanceKey makeRowInstanceKey(std::int32_t rowType, const Guid& objectId, std::int32_t instance,
                               ULONG categoryNumber) noexcept {
  if (rowType == static_cast<std::int32_t>(TBL_LEAF_ROW))
    return InstanceKey(objectId.get(), static_cast<ULONG>(instance));
  // Expanded and collapsed headers share this form, so expandUpTo can change rowType without
  // making the instance key stale.
  return InstanceKey(categoryNumber);
}

TableKey::TableKey() noexcept : rowType(0), version(0), instance(0), categoryNumber(0), childNumber(0) {}

TableKey::TableKey(std::int32_t rowType, const Guid& objectId, std::int64_t version, std::int32_t instance,
                   ULONG categoryNumber, std::int32_t childNumber) noexcept
    : rowType(rowType),
      objectId(objectId),
      version(version),
      instance(instance),
      categoryNumber(categoryNumber),
      childNumber(childNumber),
      instanceKey(makeRowInstanceKey(rowType, objectId, instance, categoryNumber)) {}

TableKey::~TableKey() = default;

DbUtilities::PropValueArrayPtr TableKey::representativeKeys() const { return aggregationKeys; }

void TableKey::assign(const TableKey& source, bool rebuild) {
  rowType = source.rowType;
  objectId = source.objectId;
  version = source.version;
  instance = source.instance;
  categoryNumber = source.categoryNumber;
  childNumber = source.childNumber;
  sortKeys = source.sortKeys;
  aggregationCategoryKeys = source.aggregationCategoryKeys;
  // The call is virtual: a row source answers with its group header's list, not its own
  // aggregationKeys, and with null once that header is gone.
  aggregationKeys = source.representativeKeys();
  // A rebuild reads the fields copied above, so it has to come after them.
  instanceKey = rebuild ? makeRowInstanceKey(rowType, objectId, instance, categoryNumber) : source.instanceKey;
}

TableRow::TableRow(std::int32_t rowType, std::int32_t depth, const Guid& objectId, std::int64_t version,
                   std::int32_t instance, ULONG categoryNumber, std::int32_t childNumber) noexcept
    : TableKey(rowType, objectId, version, instance, categoryNumber, childNumber), depth(depth) {}

DbUtilities::PropValueArrayPtr TableRow::representativeKeys() const {
  const TableRowPtr head = aggregationHead.lock();
  // Reads the header's field instead of calling its representativeKeys: a group header refers to
  // itself, so that call would never end.
  return head ? head->aggregationKeys : DbUtilities::PropValueArrayPtr();
}

bool TableRow::isExpandedPath() const {
  if (rowType != static_cast<std::int32_t>(TBL_EXPANDED_CATEGORY)) return false;
  for (TableRowPtr header = parent.lock(); header; header = header->parent.lock()) {
    if (header->rowType != static_cast<std::int32_t>(TBL_EXPANDED_CATEGORY)) return false;
  }
  return true;
}

bool TableRow::isVisible() const {
  const TableRowPtr header = parent.lock();
  return !header || header->isExpandedPath();
}

void TableRow::expandUpTo(std::int32_t level) {
  const auto expand = [level](TableRow& row) {
    // Leaves and expanded headers fail the type test and stay as they are. With collapsed headers
    // at depths 0 and 1, level 0 changes only the first.
    if (row.rowType == static_cast<std::int32_t>(TBL_COLLAPSED_CATEGORY) && row.depth <= level) {
      row.rowType = static_cast<std::int32_t>(TBL_EXPANDED_CATEGORY);
    }
  };
  expand(*this);
  // The walk goes on past headers that are already expanded, since a collapsed one may lie above
  // them.
  for (TableRowPtr header = parent.lock(); header; header = header->parent.lock()) expand(*header);
}

std::deque<InstanceKey> TableRow::path() const {
  std::deque<InstanceKey> keys;
  keys.push_front(instanceKey);
  // The row's own key is already in the deque, because the content adds the header keys in front
  // of it.
  if (const auto content = owner.lock()) content->appendPath(keys);
  return keys;
}

InstanceKey TableRow::ownerFirstKey() const {
  const auto content = owner.lock();
  return content ? content->firstKey() : InstanceKey();
}

TableRowLeaf::TableRowLeaf(std::int32_t depth, ULONG categoryNumber, const Guid& objectId, std::int64_t version,
                           std::int32_t instance, std::int32_t childNumber) noexcept
    : TableRow(static_cast<std::int32_t>(TBL_LEAF_ROW), depth, objectId, version, instance, categoryNumber,
               childNumber) {}

TableRowCategory::TableRowCategory(std::int32_t rowType, std::int32_t depth, ULONG categoryNumber) noexcept
    : TableRow(rowType, depth, Guid(), 0, 0, categoryNumber, 0) {}

}  // namespace DbTableRow
