#pragma once
// CDbTable: the object behind every IDbTable the backend hands out (folder hierarchy,
// contents and associated contents tables, message attachment and recipient tables).
//
// The table records the client's columns, restriction and sort order, loads its rows
// once into an in-memory rowset through its data source (one query), and answers every
// later read, move, bookmark, find and category operation from that rowset. It reloads
// only after a restriction, a sort order it cannot derive from the loaded rows, or a
// change of the multi-valued instance column has invalidated the rows, and only when a
// method needs rows. Done events of the recording calls (setColumns, restrict,
// sortTable) go to the table's advise sinks with the result of the load that follows
// them; a batched call leaves its event pending for the next method that loads.
//
// Every IDbTable method is a thread-hop entry point to the implementation of the same
// name with the prefix AS_. Each implementation except getConnection, getLastError and
// getOwnerId holds the table lock (the table's own recursive critical section) for its
// whole body through the notification queue's TableGuard, so sinks are told only after
// the lock is released. Failures are caught at each implementation's boundary, logged
// and recorded for getLastError.
//
// CDbTable.cpp: creation, state, loading, columns, restriction, sort order, advise;
// CDbTableCursor.cpp: positions, bookmarks, findRow, queryRows, expand and collapse;
// CDbTableRows.cpp: row ranges into SRowSets and the fills of leaf and header rows;
// CDbTableCollapseState.cpp: the collapse-state blob;
// CDbTableChanges.cpp: the store changes that reach a live table through its sink.

#include <array>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/Lock.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/tables/CDbTableStrategy.h"
#include "dbserver/tables/DbTableAccessor.h"
#include "dbserver/tables/DbTableBookmarks.h"
#include "dbserver/tables/DbTableNotifications.h"
#include "dbserver/tables/DbTableSortParams.h"
#include "dbserver/tables/IDbTable.h"
#include "dbserver/tables/RowSet.h"
#include "dbserver/tables/TableDataSource.h"
#include "dbserver/tables/TableNotificationOwner.h"
#include "platform/com/ComObject.h"
#include "platform/com/ExternalConnection.h"
#include "platform/com/Marshal.h"

class BasePropsObject;
class CDbTableSink;
class EntryId;

class CDbTable : public ComObjectRoot, public IDbTable, public ITableNotificationOwner, public DbTableAccessorOwner {
 public:
  static constexpr ComAggregation aggregation = ComAggregation::Refused;
  static constexpr auto interfaceMap() {
    return std::array{comInterface<CDbTable, IDbTable>(), comClassIdentity<CDbTable, IDbTable>(IID_CDbTable),
                      comAggregate<CDbTable>(IID_IMarshal, &CDbTable::marshaler_),
                      comAggregate<CDbTable>(IID_IExternalConnection, &CDbTable::externalConnection_)};
  }

  // What the table is opened on: the bound connection of the owner (may be null), the
  // owner's and store's id records, the namespace, the kind and the default columns.
  struct Setup {
    IUnknown* connection = nullptr;
    VersionedId owner;
    VersionedId store;
    Guid namespaceId;
    int kind = 0;
    const SPropTagArray* columns = nullptr;
    // The creator's logger, for the creation failures.
    boost::shared_ptr<ILogger> logger;
    // The notification engine of a table opened without a connection.
    ComPtr<IDbNotificationEngine> engine;
  };
  // Makes the table's data source once the table's accessor is bound.
  using SourceMaker = std::function<TableDataSourcePtr(CDbTable& table)>;

  // The table of a folder or message: E_POINTER for a null result, E_INVALIDARG for a
  // null strategy; failures are logged and returned, nothing half-made is handed out.
  static HRESULT create(BasePropsObject& owner, const CDbTableStrategyPtr& strategy, int kind,
                        const SPropTagArray* defaultColumns, IDbTable** table) noexcept;
  // A table over any data source.
  static HRESULT create(const Setup& setup, const SourceMaker& makeSource, IDbTable** table) noexcept;
  // The table behind an IDbTable of this process; null for any other object.
  static ComPtr<CDbTable> implementation(IUnknown* object);

  CDbTable();
  ~CDbTable();
  HRESULT FinalConstruct();
  void FinalRelease();

  // ---- IDbTable entry points
  HRESULT getConnection(IAppConnection** connection) override;
  HRESULT getLastError(HRESULT hr, _DbError** error) override;
  HRESULT getOwnerId(GUID* owner) override;
  HRESULT setColumns(SPropTagArray* columns, int batch) override;
  HRESULT queryColumns(int all, SPropTagArray** columns) override;
  HRESULT getRowCount(ULONG* count) override;
  HRESULT seekRow(ULONG origin, LONG rowCount, LONG* rowsSought) override;
  HRESULT seekRowApprox(ULONG numerator, ULONG denominator) override;
  HRESULT queryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) override;
  HRESULT findRow(_SRestrictionEx* restriction, ULONG origin, int forward) override;
  HRESULT restrict(_SRestrictionEx* restriction, int batch) override;
  HRESULT createBookmark(ULONG* bookmark) override;
  HRESULT freeBookmark(ULONG bookmark) override;
  HRESULT sortTable(SSortOrderSet* sortOrder, int batch) override;
  HRESULT querySortOrder(SSortOrderSet** sortOrder) override;
  HRESULT queryRows(LONG rowCount, int advance, SRowSet** rows) override;
  HRESULT expandRow(ULONG keySize, BYTE* instanceKey, ULONG rowCount, SRowSet** rows, ULONG* moreRows) override;
  HRESULT collapseRow(ULONG keySize, BYTE* instanceKey, ULONG* rowCount) override;
  HRESULT getCollapseState(ULONG keySize, BYTE* instanceKey, ULONG* stateSize, BYTE** state) override;
  HRESULT setCollapseState(ULONG stateSize, BYTE* state, ULONG* bookmark) override;
  HRESULT advise(IDbAdviseSink* sink, int synchronous, ULONGLONG* connection) override;
  HRESULT unadvise(ULONGLONG connection) override;

  // ---- What the data source and the row loaders read of the table
  const VersionedId& getTableOwnerId() const override { return ownerId_; }
  const VersionedId& getTableStoreId() const override { return storeId_; }
  std::int32_t getTableKind() const override { return kind_; }
  DbAccessor& getTableDbAccessor() override { return accessor_; }
  boost::shared_ptr<ILogger> getTableLogger() const override { return accessor_.getLogger(); }
  // The table's data source.
  ITableDataSource& dataSource() const noexcept { return *source_; }
  // "%08x-%s-%s": the object's address, the owner GUID and the kind's two-letter code.
  std::string getDescription() const;

  // ---- The notification queue's owner
  const SPropTagArray* currentColumns() const override { return columns_.get(); }
  void fillLeafRow(const DbTableRow::TableRow& row, const SPropTagArray& columns, SPropValue* values,
                   void* parent) override;
  void fillCategoryRow(const DbTableRow::TableRow& row, const SPropTagArray& columns, SPropValue* values,
                       void* parent) override;
  bool isClientCall() const override;
  ComPtr<IDbNotificationEngine> notificationEngine() const override { return engine_; }
  boost::shared_ptr<ILogger> logger() const override { return accessor_.getLogger(); }
  ErrorReporter* errorReporter() override { return accessor_.getErrorReporter(); }

  // ---- Implementations (virtual: they follow the entry points in the object's table of
  // virtual operations)
  virtual HRESULT AS_getConnection(IAppConnection** connection);
  virtual HRESULT AS_getLastError(HRESULT hr, _DbError** error);
  virtual HRESULT AS_getOwnerId(GUID* owner);
  virtual HRESULT AS_setColumns(SPropTagArray* columns, int batch);
  virtual HRESULT AS_queryColumns(int all, SPropTagArray** columns);
  virtual HRESULT AS_getRowCount(ULONG* count);
  virtual HRESULT AS_seekRow(ULONG origin, LONG rowCount, LONG* rowsSought);
  virtual HRESULT AS_seekRowApprox(ULONG numerator, ULONG denominator);
  virtual HRESULT AS_queryPosition(ULONG* row, ULONG* numerator, ULONG* denominator);
  virtual HRESULT AS_findRow(_SRestrictionEx* restriction, ULONG origin, int forward);
  virtual HRESULT AS_restrict(_SRestrictionEx* restriction, int batch);
  virtual HRESULT AS_createBookmark(ULONG* bookmark);
  virtual HRESULT AS_freeBookmark(ULONG bookmark);
  virtual HRESULT AS_sortTable(SSortOrderSet* sortOrder, int batch);
  virtual HRESULT AS_querySortOrder(SSortOrderSet** sortOrder);
  virtual HRESULT AS_queryRows(LONG rowCount, int advance, SRowSet** rows);
  virtual HRESULT AS_expandRow(ULONG keySize, BYTE* instanceKey, ULONG rowCount, SRowSet** rows, ULONG* moreRows);
  virtual HRESULT AS_collapseRow(ULONG keySize, BYTE* instanceKey, ULONG* rowCount);
  virtual HRESULT AS_getCollapseState(ULONG keySize, BYTE* instanceKey, ULONG* stateSize, BYTE** state);
  virtual HRESULT AS_setCollapseState(ULONG stateSize, BYTE* state, ULONG* bookmark);
  virtual HRESULT AS_advise(IDbAdviseSink* sink, int synchronous, ULONGLONG* connection);
  virtual HRESULT AS_unadvise(ULONGLONG connection);

  // ---- Operations of the table (under the table lock)
  // Loads the rowset when the table is not loaded; with report set, the pending done
  // events go out with the result.
  HRESULT loadTable(bool report);
  // Adds the query's rows (of one object when given) to the rowset; raises.
  void loadTableFromDatabase(DbTableRowSet::RowSet& rows, const Guid* object);
  // Drops the rows (keeping the cursor for the next load when asked) and marks the done
  // event (TABLE_SORT_DONE, TABLE_RESTRICT_DONE, TABLE_SETCOL_DONE; 0 none) pending.
  void invalidate(bool keepPosition, ULONG event);
  ULONG countRowsInDatabase();

  // ---- Store changes (from the sink, under the sink lock)
  // The array processed in one hold of the table lock and one held read transaction of
  // the data source, which is dropped before the lock goes; the row events are delivered
  // after it.
  HRESULT handleNotification(_NOTIFICATION_ARRAY* notifications);
  // Applies the notifications of a non-empty array in order, with the table lock held,
  // and stops at the first that is not applied row by row; the first failure ends the
  // array and is returned.
  HRESULT onNotifyHelper(_NOTIFICATION_ARRAY* notifications);
  // Re-reads the object's rows and moves, erases or adds them in the rowset; raises.
  void processModification(const EntryId& entry, ULONG event);
  // When processing stops before notifications [next, count) of the array and one of them
  // is current: a loaded table is invalidated (cursor kept) and queues TABLE_CHANGED.
  void reloadForTheRest(const NOTIFICATION* array, ULONG next, ULONG count);

  // 0 reload, 1 the new keys are a subset of the current ones, 2 the same keys with
  // some direction changed, 3 identical.
  static int compareSortOrders(const SSortOrderSet* current, const SSortOrderSet* next);

  // A new SRowSet of count rows, each with values slots, every value PT_NULL.
  static void allocRowSet(ULONG count, ULONG values, SRowSet** result);

  using ConstIterator = DbTableRowSet::RowSet::ConstIterator;
  using Iterator = DbTableRowSet::RowSet::Iterator;

  // Turns the rows [first, last) into a new SRowSet with the current columns; a failure
  // raises and hands out nothing.
  template <class It>
  void iteratorRangeToRowSet(const It& first, const It& last, SRowSet** result);

  // Prepares a position for a move of count rows: onto the nearest visible row in the
  // move's direction (for a backward move, just after the nearest one behind it).
  static void moveToVisibleRow(ConstIterator& position, std::int64_t count);
  // Moves count visible rows (reaching the end counts as one) and answers the signed
  // number of rows moved.
  static std::int64_t skipVisibleRows(ConstIterator& position, std::int64_t count);

 private:
  using TableGuard = DbTableNotifications::TableGuard;
  using TagArrayHolder = mapiHolderDetail::MapiHolder<SPropTagArray, mapiHolderDetail::FreeBlock>;
  using RestrictionHolder = mapiHolderDetail::MapiHolder<SRestriction, mapiHolderDetail::FreeBlock>;
  using SortOrderHolder = mapiHolderDetail::MapiHolder<SSortOrderSet, mapiHolderDetail::FreeBlock>;

  HRESULT init(const Setup& setup, const SourceMaker& makeSource) noexcept;
  HRESULT fail(const std::exception& error, int line, const char* function) noexcept;
  void trace(int line, const char* function, const std::wstring& text) const;
  bool traceEnabled() const;
  TableQueryState queryState() const;
  DbTableSortParamsPtr makeSortParams(const SSortOrderSet* sortOrder) const;
  std::shared_ptr<DbTableRowSet::RowSet> newRowSet(const DbTableSortParamsPtr& params);
  void refreshEngineCounter();
  void resortInMemory(int answer);
  HRESULT positionOn(ULONG bookmark, ConstIterator& position, const char* function, bool raise);
  HRESULT findRowByInstanceKey(const InstanceKey& key, ULONG origin, bool forward);
  static ConstIterator findMatchingRow(ConstIterator first, const ConstIterator& last,
                                       const DbTablePredicate::FindRowPredicate& predicate);
  TableColumnSets splitColumns() const;

  DbAccessor accessor_;
  VersionedId ownerId_;                                  // set at init
  VersionedId storeId_;                                  // set at init
  int kind_ = 0;                                         // set at init
  std::shared_ptr<DbTableNotifications> notifications_;  // set at init
  TableDataSourcePtr source_;                            // set at init
  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> externalConnection_;
  bool loaded_ = false;                            // guarded by tableLock_
  std::shared_ptr<DbTableRowSet::RowSet> rowSet_;  // guarded by tableLock_
  bool keepPosition_ = false;                      // guarded by tableLock_
  ULONG nextBookmark_ = 3;                         // guarded by tableLock_
  DbTableBookmarks bookmarks_;                     // guarded by tableLock_
  TagArrayHolder columns_;                         // guarded by tableLock_
  TagArrayHolder initialColumns_;                  // set at init
  RestrictionHolder restriction_;                  // guarded by tableLock_
  SortOrderHolder sortOrder_;                      // guarded by tableLock_
  DbTableSortParamsPtr sortParams_;                // guarded by tableLock_
  ComPtr<IDbNotificationEngine> engine_;           // set at init
  unsigned engineCounter_ = 0;                     // guarded by tableLock_
  ComPtr<CDbTableSink> sink_;                      // set at init, cleared at the final release
  CLock tableLock_;
};
