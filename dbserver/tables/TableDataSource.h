#pragma once
// What a table object reads from its store: the rows of its query (all of them, or
// those of one object), their count, the rows a findRow restriction matches in the
// database, the column values of the leaf rows a client reads, and the values of one
// leaf row for a notification. DbTableDataSource serves them from the database through
// the table's strategy, query constructor and row accessor.
//
// A source belongs to one table and is called only under the table's lock.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/Guid.h"
#include "dbserver/tables/DbTableAccessor.h"
#include "dbserver/tables/DbTablePredicates.h"
#include "dbserver/tables/DbTableSortParams.h"
#include "dbserver/tables/TableRow.h"
#include "platform/mapi/MapiStructs.h"

struct IDbAdviseSink;

namespace DbTableRowSet {
class RowSet;
}

// The leaf rows of a row range by object: version, depth and (instance, row index) of
// each of its rows.
using TableObjectsMap = DbTableAccessor::RequestedObjects;

// The table's columns split by the property set of its rows: property id to the column
// positions that ask for it.
struct TableColumnSets {
  PropertyAccessor::RequestSet specialIds;
  PropertyAccessor::RequestSet computedIds;
  std::set<ULONG> computedTags;
  PropertyAccessor::RequestSet storedIds;
};

// What the table's query is made of at the time of the call.
struct TableQueryState {
  const SPropTagArray* columns;
  DbTableSortParamsPtr sortParams;
  const SRestriction* restriction;
};

class ITableDataSource {
 public:
  virtual ~ITableDataSource() = default;

  // Adds to the rowset every row the query yields (only those of the object when one is
  // given), skipping duplicates; answers the number skipped and the number kept.
  struct ReadCounts {
    ULONG duplicates = 0;
    std::size_t distinct = 0;
  };
  virtual ReadCounts readRows(const TableQueryState& query, const Guid* object, DbTableRowSet::RowSet& rows) = 0;
  // False when the object's rows were placed in the rowset from the property cache;
  // true when the database must be asked.
  virtual bool tryLoadRowFromCache(const Guid& object, const DbTableSortParamsPtr& sortParams,
                                   DbTableRowSet::RowSet& rows) = 0;
  // The number of rows of the query's count form.
  virtual ULONG countRows(const TableQueryState& query) = 0;
  // The rows that satisfy the restriction in the database.
  virtual std::shared_ptr<DbTablePredicate::FindRowPredicate> createFindPredicate(const TableQueryState& query,
                                                                                  const SRestriction* restriction) = 0;
  // The one-object query kept between invalidations is dropped.
  virtual void dropCachedQuery() = 0;

  // The values of the leaf rows of a range at their indexes in the row set, each place
  // with its own instance.
  virtual void loadRowSetFromObjects(const SPropTagArray& columns, const TableColumnSets& sets,
                                     const TableObjectsMap& objects, SRowSet& rows) = 0;
  virtual void loadRowSetFromRecipients(const SPropTagArray& columns, const TableColumnSets& sets,
                                        const TableObjectsMap& objects, SRowSet& rows) = 0;
  // One leaf row's values for the columns, allocated under parent.
  virtual void fillLeafRow(const DbTableRow::TableRow& row, const SPropTagArray& columns, SPropValue* values,
                           void* parent) = 0;

  // Subscribes the table's sink at the store's change source; a source that sees no
  // changes answers S_OK and keeps nothing.
  virtual HRESULT setAdviseSink(IDbAdviseSink* sink) {
    static_cast<void>(sink);
    return S_OK;
  }
  // Every read until dropHeldTransaction shares one read transaction.
  virtual void holdTransaction() {}
  virtual void dropHeldTransaction() {}
};

using TableDataSourcePtr = std::shared_ptr<ITableDataSource>;
