/*
 * Answers a table's read, find and fill calls from one vector of objects that the test edits
 * directly. readRows turns the objects into leaf rows with sort keys, and the fill methods later
 * look each object up again by the row's id, so a value changed between the two steps shows in the
 * filled columns. Sort keys, find matches and value columns all go through valueOf and therefore
 * agree on what an object holds. There is no lock, so objects must not change while another thread
 * reads.
 */
#pragma once
// A table data source over objects held in memory, for the tests of the table object's
// own logic (cursor, bookmarks, categories, recording calls). Every object has 32-bit
// values by property id; a sort column or a table column of that id reads the value
// (PT_ERROR with MAPI_E_NOT_FOUND for a missing one), the special columns PR_INSTANCE_KEY,
// PR_DEPTH and PR_ROW_TYPE read the row's. A restriction is ignored by the query; a
// findRow restriction is matched as RES_PROPERTY RELOP_EQ on one value. The source
// counts its reads and can be told to fail them.

#include <map>
#include <memory>
#include <vector>

#include "common/ErrorLocation.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/tables/RowSet.h"
#include "dbserver/tables/TableDataSource.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace tablesTesting {

struct MemoryObject {
  Guid id;
  std::int64_t version = 1;
  // Keyed by property id alone, so tags that differ only in type reach the same value.
  std::map<USHORT, LONG> values;
  bool unread = false;
};

class MemoryTableSource : public ITableDataSource {
 public:
  explicit MemoryTableSource(std::int32_t kind = 2) : kind_(kind) {}

  ReadCounts readRows(const TableQueryState& query, const Guid* object, DbTableRowSet::RowSet& rows) override {
    // Counted before the failure check, so a read that is made to fail still counts.
    ++reads;
    if (FAILED(failReads)) VESK_HERE("MemoryTableSource::readRows").raise(failReads);
    const SSortOrderSet& order = query.sortParams->sortOrderSet();
    ReadCounts counts;
    for (const MemoryObject& item : objects) {
      // With an object given, only its own row is read; an unknown id adds no row and leaves the
      // distinct count at 0.
      if (object != nullptr && !(item.id == *object)) continue;
      auto row = std::make_shared<DbTableRow::TableRowLeaf>(static_cast<std::int32_t>(order.cCategories), 0, item.id,
                                                            item.version, 0, 0);
      std::vector<SPropValue> keys;
      // One key per sort column in sort order; an object without the value still gets a key, of
      // type PT_ERROR, so key positions keep matching the columns.
      for (ULONG i = 0; i < order.cSorts; ++i) keys.push_back(valueOf(item, order.aSort[i].ulPropTag));
      row->sortKeys = std::make_shared<const DbUtilities::PropValueArray>(order.cSorts, keys.data());
      if (query.sortParams->isAggregation()) {
        const SPropValue category = valueOf(item, query.sortParams->aggregationCategoryTag());
        const SPropValue value = valueOf(item, query.sortParams->aggregationValueTag());
        row->aggregationCategoryKeys = std::make_shared<const DbUtilities::PropValueArray>(1, &category);
        row->aggregationKeys = std::make_shared<const DbUtilities::PropValueArray>(1, &value);
      }
      row->unread = item.unread;
      rows.addRow(row);
      ++counts.distinct;
    }
    return counts;
  }
  bool tryLoadRowFromCache(const Guid&, const DbTableSortParamsPtr&, DbTableRowSet::RowSet&) override { return true; }
  ULONG countRows(const TableQueryState&) override { return static_cast<ULONG>(objects.size()); }

  // Keeps a reference to the source and looks the object up at each evaluation, so the source must
  // outlive the predicate and later edits to objects affect the match.
  class ValuePredicate : public DbTablePredicate::FindRowPredicate {
   public:
    ValuePredicate(const MemoryTableSource& source, ULONG tag, LONG value)
        : source_(source), tag_(tag), value_(value) {}
    bool evaluate(const DbTableRow::TableRowPtr& row) const override {
      if (row->rowType != static_cast<std::int32_t>(TBL_LEAF_ROW)) return false;
      const MemoryObject* item = source_.find(row->objectId);
      const SPropValue value = item ? valueOf(*item, tag_) : SPropValue{};
      // An unknown object gives a zeroed value and a missing property gives PT_ERROR; the type
      // test keeps both from matching a search for 0.
      return PROP_TYPE(value.ulPropTag) == PT_LONG && value.Value.l == value_;
    }
    bool matchesNothing() const override { return false; }

   private:
    const MemoryTableSource& source_;
    ULONG tag_;
    LONG value_;
  };

  std::shared_ptr<DbTablePredicate::FindRowPredicate> createFindPredicate(const TableQueryState&,
                                                                          const SRestriction* restriction) override {
    ++findQueries;
    if (restriction->rt != RES_PROPERTY) return nullptr;
    const SPropValue& value = *restriction->res.resProperty.lpProp;
    // The tag and number are copied, so the restriction need not live on after this call. The
    // number is taken from Value.l whatever type the tag names.
    return std::make_shared<ValuePredicate>(*this, value.ulPropTag, value.Value.l);
  }
  void dropCachedQuery() override {}

  void loadRowSetFromObjects(const SPropTagArray& columns, const TableColumnSets&, const TableObjectsMap& requested,
                             SRowSet& rows) override {
    ++loaderCalls;
    if (FAILED(failLoader)) VESK_HERE("MemoryTableSource::loadRowSetFromObjects").raise(failLoader);
    for (const auto& [id, object] : requested) {
      for (const auto& [instance, index] : object.rows) {
        // Counts instances, not objects: one object requested with two instances adds 2 here but 1
        // to loaderCalls.
        ++loadedRows;
        // A temporary leaf is built from the requested version and instance, so the instance key
        // belongs to the row asked for. Its values still come from the object as it is now.
        DbTableRow::TableRowLeaf row(static_cast<std::int32_t>(object.depth), 0, id, object.version, instance, 0);
        row.depth = static_cast<std::int32_t>(object.depth);
        // The index picks the output row, whose lpProps must already have room for every column.
        fillLeafRow(row, columns, rows.aRow[index].lpProps, rows.aRow[index].lpProps);
      }
    }
  }
  void loadRowSetFromRecipients(const SPropTagArray& columns, const TableColumnSets& sets,
                                const TableObjectsMap& requested, SRowSet& rows) override {
    loadRowSetFromObjects(columns, sets, requested, rows);
  }
  void fillLeafRow(const DbTableRow::TableRow& row, const SPropTagArray& columns, SPropValue* values,
                   void* parent) override {
    const MemoryObject* item = find(row.objectId);
    for (ULONG i = 0; i < columns.cValues; ++i) {
      const ULONG tag = columns.aulPropTag[i];
      values[i].ulPropTag = tag;
      switch (tag) {
        case PR_INSTANCE_KEY: row.instanceKey.toSBinary(values[i].Value.bin, parent); break;
        case PR_DEPTH: values[i].Value.l = row.depth; break;
        case PR_ROW_TYPE: values[i].Value.l = row.rowType; break;
        // Replaces the whole value, including the tag set above, because the type may turn into
        // PT_LONG or PT_ERROR.
        default: values[i] = item ? valueOf(*item, tag) : SPropValue{PROP_TAG(PT_ERROR, PROP_ID(tag)), 0, {}}; break;
      }
    }
  }

  // The first object with the id wins. The pointer goes into the vector and is lost once objects
  // reallocates.
  const MemoryObject* find(const Guid& id) const {
    for (const MemoryObject& item : objects) {
      if (item.id == id) return &item;
    }
    return nullptr;
  }
  // The type in the tag is ignored: asking for 0x0037001F on an object holding 5 under 0x0037
  // returns tag 0x00370003 with 5, and without that entry 0x0037000A with MAPI_E_NOT_FOUND.
  static SPropValue valueOf(const MemoryObject& item, ULONG tag) {
    SPropValue value{};
    const auto found = item.values.find(static_cast<USHORT>(PROP_ID(tag)));
    if (found == item.values.end()) {
      value.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
      value.Value.err = MAPI_E_NOT_FOUND;
    } else {
      value.ulPropTag = PROP_TAG(PT_LONG, PROP_ID(tag));
      value.Value.l = found->second;
    }
    return value;
  }

  std::vector<MemoryObject> objects;
  int reads = 0;
  int findQueries = 0;
  int loaderCalls = 0;
  int loadedRows = 0;
  HRESULT failReads = S_OK;
  HRESULT failLoader = S_OK;

 private:
  std::int32_t kind_;
};

}  // namespace tablesTesting
