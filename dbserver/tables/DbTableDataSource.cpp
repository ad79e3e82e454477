/*
 * Connects a table to its database reads. Row and count reads get a query from getQuery and run it
 * through a reader of the row accessor; loaded rows enter the caller's rowset, which decides on
 * duplicates. Column values are read separately, after the rows are known: sets of rows go through
 * the accessor's loaders, while a single leaf row is read by object reference or, in a recipient
 * table, through the recipient loader. The strategy held by the accessor supplies both the query
 * details and the transactions.
 */
#include "dbserver/tables/DbTableDataSource.h"

#include <vector>

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/tables/CDbTable.h"
#include "dbserver/tables/DbTablePredicates.h"
#include "dbserver/tables/RowSet.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

DbTableDataSource::DbTableDataSource(DbTableAccessorOwner& table, CDbTableStrategyPtr strategy)
    : table_(table), accessor_(table, std::move(strategy)) {}

QueryConstructorPtr DbTableDataSource::getQuery(const TableQueryState& query, bool count, const Guid* object) {
  const CDbTableStrategyPtr& strategy = accessor_.getStrategy();
  // Only the one-object query is kept. It can serve any object because the identifier is not built
  // into it but handed to the reader.
  const bool cacheable = !count && object != nullptr && strategy->canCacheQuery();
  // The kept query is returned without comparing columns, sort order or restriction, so
  // dropCachedQuery must be called whenever one of them changes.
  if (cacheable && cachedQuery_) return cachedQuery_;
  // Counting takes precedence over an object: with count set, the identifier has no influence on
  // the limit.
  const int limit = count ? queryLimit::count : object != nullptr ? queryLimit::byIdentifier : queryLimit::none;
  // A count needs no columns, hence the null in their place; sort order and restriction are still
  // passed on.
  QueryConstructorPtr built =
      QueryConstructor::create(count ? nullptr : query.columns, query.sortParams, query.restriction,
                               table_.getTableKind(), strategy, table_.getTableLogger(), limit);
  if (cacheable) cachedQuery_ = built;
  return built;
}

ITableDataSource::ReadCounts DbTableDataSource::readRows(const TableQueryState& query, const Guid* object,
                                                         DbTableRowSet::RowSet& rows) {
  DbTableAccessor::Reader reader = accessor_.createReader(getQuery(query, false, object), object ? *object : Guid());
  // The rows of a whole table share one arena. The rows of one changed object do not: they
  // replace single rows of a loaded table and live on alone.
  if (object == nullptr) reader.allocateRowsFrom(DbTableRow::makeRowArena());
  ReadCounts counts;
  // Every row is read before the first is placed, so that the rowset makes room for all
  // of them at once. The rowset's own index of instance keys (object and instance)
  // answers the duplicate rule: a later row of the same object and instance is skipped.
  std::vector<DbTableRow::TableRowLeafPtr> read;
  DbTableRow::TableRowLeafPtr row;
  while (reader.fetchNextTableRow(row, query.sortParams)) read.push_back(std::move(row));
  // Rows already present are counted in: with 100 in the rowset and 20 read, room is made for 120,
  // even if some of the 20 turn out to be duplicates.
  rows.reserve(rows.rowCount() + read.size());
  for (const DbTableRow::TableRowLeafPtr& each : read) {
    if (rows.addNewRow(each)) {
      ++counts.distinct;
    } else {
      ++counts.duplicates;
    }
  }
  return counts;
}

bool DbTableDataSource::tryLoadRowFromCache(const Guid& object, const DbTableSortParamsPtr& sortParams,
                                            DbTableRowSet::RowSet& rows) {
  return accessor_.tryLoadRowFromCache(object, sortParams, rows);
}

ULONG DbTableDataSource::countRows(const TableQueryState& query) {
  // The empty identifier goes with a query that is not limited to one object.
  return accessor_.createReader(getQuery(query, true, nullptr), Guid()).getCount();
}

std::shared_ptr<DbTablePredicate::FindRowPredicate> DbTableDataSource::createFindPredicate(
    const TableQueryState& query, const SRestriction* restriction) {
  return accessor_.createFindPredicate(query.columns, restriction);
}

void DbTableDataSource::loadRowSetFromObjects(const SPropTagArray& columns, const TableColumnSets& sets,
                                              const TableObjectsMap& objects, SRowSet& rows) {
  accessor_.loadRowSetFromObjects(columns, sets.specialIds, sets.storedIds, sets.computedIds, objects, rows);
}

void DbTableDataSource::loadRowSetFromRecipients(const SPropTagArray& columns, const TableColumnSets& sets,
                                                 const TableObjectsMap& objects, SRowSet& rows) {
  accessor_.loadRowSetFromRecipients(columns, sets.storedIds, sets.computedTags, objects, rows);
}

// The values are written into the caller's array, which needs one place per column; memory they
// need besides is tied to parent.
void DbTableDataSource::fillLeafRow(const DbTableRow::TableRow& row, const SPropTagArray& columns, SPropValue* values,
                                    void* parent) {
  if (table_.getTableKind() == tableKind::recipients) {
    fillRecipientRow(row, columns, values, parent);
  } else {
    fillTableLeafRow(row, columns, values, parent);
  }
}

void DbTableDataSource::fillTableLeafRow(const DbTableRow::TableRow& row, const SPropTagArray& columns,
                                         SPropValue* values, void* parent) {
  constexpr const char* function = "CDbTable::doFillTableLeafRow";
  DbAccessor& accessor = table_.getTableDbAccessor();
  ObjectReadInfo reference;
  // The version comes from the loaded row, so the read names the object in the state the row was
  // built from.
  reference.object = {row.objectId, row.version, table_.getTableStoreId().storeBase};
  reference.objectType = static_cast<std::uint32_t>(table_.getTableKind());
  reference.store = table_.getTableStoreId();
  reference.isClientConnection = accessor.isClientConnection();
  reference.depth = static_cast<std::uint32_t>(row.depth);
  // For a row that is one of several instances of an object, this picks the instance whose values
  // are read.
  reference.mvInstanceIndex = static_cast<std::uint32_t>(row.instance);
  CDbTableStrategy& strategy = *accessor_.getStrategy();
  // Handed back to the strategy on every path, a failed read included.
  StrategyTransaction transaction(strategy, strategy.getTransaction());
  const HRESULT hr =
      accessor.getObjectProps(reference, columns.cValues, columns.aulPropTag, values, parent, *transaction, true);
  // Raising leaves before the release below, so on failure the transaction is handed back by its
  // destructor.
  if (FAILED(hr)) VESK_HERE(function).raise(hr);
  transaction.release();
}

void DbTableDataSource::fillRecipientRow(const DbTableRow::TableRow& row, const SPropTagArray& columns,
                                         SPropValue* values, void* parent) {
  // The recipient loader over a one-row set of its own; its values are copied under the
  // caller's parent.
  TableObjectsMap objects;
  DbTableAccessor::RequestedObject& entry = objects[row.objectId];
  entry.version = row.version;
  entry.depth = static_cast<std::uint32_t>(row.depth);
  // The instance is paired with row index 0, the single row allocated below.
  entry.rows.emplace_back(row.instance, 0);
  SRowSet* raw = nullptr;
  CDbTable::allocRowSet(1, columns.cValues, &raw);
  // Frees the temporary row set on return or exception, which is why the values have to be copied
  // out rather than pointed to.
  const RowSetHolder holder(MapiAlloc::taskMemoryFunctions().freeBuffer, raw);
  TableColumnSets sets;
  // Each property id maps to the column positions that ask for it: an id wanted in columns 0 and 2
  // gets the list 0, 2. All columns are requested as stored ones, and computedTags stays empty.
  for (ULONG i = 0; i < columns.cValues; ++i)
    sets.storedIds[static_cast<USHORT>(PROP_ID(columns.aulPropTag[i]))].push_back(i);
  accessor_.loadRowSetFromRecipients(columns, sets.storedIds, sets.computedTags, objects, *raw);
  for (ULONG i = 0; i < columns.cValues; ++i) {
    const SPropValue& read = raw->aRow[0].lpProps[i];
    // PR_NULL marks a place the loader left without a value. The error tag keeps the property id
    // and changes the type: 0x3001001F goes out as 0x3001000A.
    if (read.ulPropTag == PR_NULL) {
      // A recipient that is gone: no value may go out unset.
      values[i].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(columns.aulPropTag[i]));
      values[i].Value.err = MAPI_E_NOT_FOUND;
    } else {
      InternalMapiAlloc::copySProp(&read, &values[i], parent, MapiAlloc::taskMemoryFunctions());
    }
  }
}

TableDataSourcePtr createDatabaseSource(CDbTable& table, const CDbTableStrategyPtr& strategy) {
  return std::make_shared<DbTableDataSource>(table, strategy);
}
