#pragma once
// DbTableDataSource: the data source of the tables of folders and messages. The table's
// query is built by the query constructor over the strategy and read by the row
// accessor; the one-object query is kept between invalidations when the strategy allows
// it, the all-rows and count queries are built anew for each read. The values of one
// leaf row are read through the table's accessor in a transaction of the strategy,
// which goes back to the strategy on every path.

#include <memory>

#include "dbserver/tables/CDbTableStrategy.h"
#include "dbserver/tables/DbTableAccessor.h"
#include "dbserver/tables/QueryConstructor.h"
#include "dbserver/tables/TableDataSource.h"

class DbTableDataSource : public ITableDataSource {
 public:
  DbTableDataSource(DbTableAccessorOwner& table, CDbTableStrategyPtr strategy);

  ReadCounts readRows(const TableQueryState& query, const Guid* object, DbTableRowSet::RowSet& rows) override;
  bool tryLoadRowFromCache(const Guid& object, const DbTableSortParamsPtr& sortParams,
                           DbTableRowSet::RowSet& rows) override;
  ULONG countRows(const TableQueryState& query) override;
  std::shared_ptr<DbTablePredicate::FindRowPredicate> createFindPredicate(const TableQueryState& query,
                                                                          const SRestriction* restriction) override;
  void dropCachedQuery() override { cachedQuery_.reset(); }
  void loadRowSetFromObjects(const SPropTagArray& columns, const TableColumnSets& sets, const TableObjectsMap& objects,
                             SRowSet& rows) override;
  void loadRowSetFromRecipients(const SPropTagArray& columns, const TableColumnSets& sets,
                                const TableObjectsMap& objects, SRowSet& rows) override;
  void fillLeafRow(const DbTableRow::TableRow& row, const SPropTagArray& columns, SPropValue* values,
                   void* parent) override;
  HRESULT setAdviseSink(IDbAdviseSink* sink) override { return accessor_.getStrategy()->setAdviseSink(sink); }
  void holdTransaction() override { accessor_.getStrategy()->holdTransaction(); }
  void dropHeldTransaction() override { accessor_.getStrategy()->dropHeldTransaction(); }

  DbTableAccessor& accessor() noexcept { return accessor_; }

 private:
  // The query of all rows, of one object's rows or the count form.
  QueryConstructorPtr getQuery(const TableQueryState& query, bool count, const Guid* object);
  void fillTableLeafRow(const DbTableRow::TableRow& row, const SPropTagArray& columns, SPropValue* values,
                        void* parent);
  void fillRecipientRow(const DbTableRow::TableRow& row, const SPropTagArray& columns, SPropValue* values,
                        void* parent);

  DbTableAccessorOwner& table_;
  DbTableAccessor accessor_;
  QueryConstructorPtr cachedQuery_;  // guarded by the table lock
};

class CDbTable;

// The source of a table over its strategy.
TableDataSourcePtr createDatabaseSource(CDbTable& table, const CDbTableStrategyPtr& strategy);
