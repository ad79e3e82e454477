// Row ranges of CDbTable into SRowSets: one loader call for the leaf rows of a range,
// header rows from memory.

#include "common/SafeFormat.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/props/PropertySetTraits.h"
#include "dbserver/tables/CDbTable.h"
#include "platform/kernel/Time.h"
#include "platform/mapi/MapiConstants.h"

namespace {

// Turns a range of table rows into an SRowSet in three steps: a first walk numbers the rows and
// groups the leaf rows by object id, the data source fills all leaf rows in one call, and a second
// walk fills the header rows from memory. Both walks must see the same rows, since a row's number
// in the range is its index in the result. splitColumns prepares the columns for the data source
// by the way each value is obtained. Until the end a holder owns the row set, so an exception on
// the way frees it.
constexpr const char* kFile = "DbTable";

const MapiAllocFunctions& alloc() { return MapiAlloc::taskMemoryFunctions(); }

bool isLeaf(const DbTableRow::TableRow& row) { return row.rowType == static_cast<std::int32_t>(TBL_LEAF_ROW); }

// The first value of the list with the tag.
const SPropValue* findValue(const DbUtilities::PropValueArrayPtr& values, ULONG tag) {
  if (!values) return nullptr;
  for (ULONG i = 0; i < values->count(); ++i) {
    if ((*values)[i].ulPropTag == tag) return &(*values)[i];
  }
  return nullptr;
}

}  // namespace

void CDbTable::allocRowSet(ULONG count, ULONG values, SRowSet** result) {
  SRowSet* rows = nullptr;
  InternalMapiAlloc::allocSRowSet(&rows, count, nullptr, alloc());
  // Owns the set from here on, so a failing property allocation below does not leak the rows
  // already made.
  RowSetHolder holder(alloc().freeBuffer, rows);
  for (ULONG i = 0; i < count; ++i) {
    SPropValue* props = nullptr;
    InternalMapiAlloc::allocSProp(&props, values, nullptr, alloc());
    rows->aRow[i].cValues = values;
    rows->aRow[i].lpProps = props;
    // Raised row by row, so that cRows counts only rows whose property array exists if an
    // allocation fails midway.
    rows->cRows = i + 1;
  }
  *result = holder.release();
}

// Maps each property id to its positions in the column set, so a column asked for twice, say at 0
// and 3, is filled in both places.
TableColumnSets CDbTable::splitColumns() const {
  TableColumnSets sets;
  const PropertySetTraits& traits = PropertySetTraits::forObjectType(static_cast<std::uint32_t>(kind_));
  const SPropTagArray& columns = *columns_.get();
  for (ULONG i = 0; i < columns.cValues; ++i) {
    const ULONG tag = columns.aulPropTag[i];
    const auto id = static_cast<USHORT>(PROP_ID(tag));
    // Tested first: a tag with a special setter goes to that group even if it is flagged as
    // computed too.
    if (traits.hasSpecialSetter(tag)) {
      sets.specialIds[id].push_back(i);
    } else if (traits.hasFlags(tag, DESC_COMPUTED)) {
      sets.computedIds[id].push_back(i);
      sets.computedTags.insert(tag);
    } else {
      sets.storedIds[id].push_back(i);
    }
  }
  return sets;
}

// Rows of the same object share one entry. For a header, A, B and a second instance of A, count
// ends at 4, A is asked for rows 1 and 3, B for row 2, and slot 0 waits for the header pass.
template <class It>
void CDbTable::iteratorRangeToRowSet(const It& first, const It& last, SRowSet** result) {
  TableObjectsMap objects;
  ULONG count = 0;
  for (It position = first; !(position == last); position.increment()) {
    const DbTableRow::TableRowPtr row = *position;
    if (isLeaf(*row)) {
      DbTableAccessor::RequestedObject& entry = objects[row->objectId];
      entry.version = row->version;
      entry.depth = static_cast<std::uint32_t>(row->depth);
      entry.rows.emplace_back(row->instance, count);
    }
    ++count;
  }
  SRowSet* raw = nullptr;
  allocRowSet(count, columns_->cValues, &raw);
  RowSetHolder rows(alloc().freeBuffer, raw);
  // A range of header rows alone needs no call to the data source.
  if (count > 0 && !objects.empty()) {
    const TableColumnSets sets = splitColumns();
    const DWORD started = GetTickCount();
    if (kind_ == tableKind::recipients) {
      source_->loadRowSetFromRecipients(*columns_.get(), sets, objects, *raw);
    } else {
      source_->loadRowSetFromObjects(*columns_.get(), sets, objects, *raw);
    }
    const boost::shared_ptr<ILogger>& log = accessor_.getLogger();
    if (log && log->isEnabled(logSeverity::debug, logFacility::database)) {
      log->log(logSeverity::debug, logFacility::database, kFile, __LINE__, "CDbTable::iteratorRangeToRowSet",
               safeFormat(L"Property query read into %d rows, %d columns, time=%d ms", count,
                          static_cast<ULONG>(sets.storedIds.size()), GetTickCount() - started),
               S_OK);
    }
  }
  if (count > 0) {
    ULONG index = 0;
    for (It position = first; !(position == last); position.increment(), ++index) {
      const DbTableRow::TableRowPtr row = *position;
      if (!isLeaf(*row)) fillCategoryRow(*row, *columns_.get(), raw->aRow[index].lpProps, nullptr);
    }
  }
  *result = rows.release();
}

// The template's body is in this file only, so each iterator type used elsewhere needs an
// instantiation here or the program does not link.
template void CDbTable::iteratorRangeToRowSet<CDbTable::ConstIterator>(const ConstIterator&, const ConstIterator&,
                                                                       SRowSet**);
template void CDbTable::iteratorRangeToRowSet<CDbTable::Iterator>(const Iterator&, const Iterator&, SRowSet**);

void CDbTable::fillLeafRow(const DbTableRow::TableRow& row, const SPropTagArray& columns, SPropValue* values,
                           void* parent) {
  source_->fillLeafRow(row, columns, values, parent);
}

void CDbTable::fillCategoryRow(const DbTableRow::TableRow& row, const SPropTagArray& columns, SPropValue* values,
                               void* parent) {
  // Without a parent, the values array itself owns what is allocated for its values, and freeing
  // the array frees them.
  void* owner = parent != nullptr ? parent : values;
  const auto* header = dynamic_cast<const DbTableRow::TableRowCategory*>(&row);
  // Null when the row has no aggregation head or the head has gone; the row's own sort keys then
  // serve alone.
  const std::shared_ptr<DbTableRow::TableRow> head = row.aggregationHead.lock();
  for (ULONG i = 0; i < columns.cValues; ++i) {
    const ULONG tag = columns.aulPropTag[i];
    SPropValue& slot = values[i];
    slot.ulPropTag = tag;
    switch (tag) {
      case PR_ROW_TYPE: slot.Value.l = row.rowType; continue;
      case PR_INSTANCE_KEY: row.instanceKey.toSBinary(slot.Value.bin, owner); continue;
      case PR_DEPTH: slot.Value.l = row.depth; continue;
      case PR_CONTENT_COUNT: slot.Value.l = header ? static_cast<LONG>(header->contentCount) : 0; continue;
      case PR_CONTENT_UNREAD: slot.Value.l = header ? static_cast<LONG>(header->unreadCount) : 0; continue;
      default: break;
    }
    // An instance column is looked up as its single-valued type, since a header stands for one
    // value: 0x6701301F becomes 0x6701001F.
    const ULONG search = (PROP_TYPE(tag) & MV_INSTANCE) != 0 ? (tag & ~ULONG{0x3000}) : tag;
    const SPropValue* found = head ? findValue(head->aggregationCategoryKeys, search) : nullptr;
    if (found == nullptr) found = findValue(row.sortKeys, search);
    if (found != nullptr) {
      InternalMapiAlloc::copySProp(found, &slot, owner, alloc());
    } else {
      // A column the header has no value for still fills its slot, as an error under the same
      // property id, so column positions hold.
      slot.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
      slot.Value.err = MAPI_E_NOT_FOUND;
    }
  }
}
