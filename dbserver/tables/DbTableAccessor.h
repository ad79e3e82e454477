#pragma once
// DbTableAccessor: a table's one road to the database. Its Reader turns the result rows
// of a table query into leaf rows that carry only what places them (key, version,
// instance, child number, sort and aggregation values, unread); it reads the count form
// of a query, rebuilds the row of one changed object from the property cache when it
// can, makes the predicate of findRow and, when a client reads rows, fills their column
// values (DbTableLoaders.cpp).
//
// Every read runs in a transaction that the table's strategy hands out (getTransaction)
// and that goes back to it exactly once (releaseTransaction) on every path, failures
// included: for sub-object tables it belongs to the message's property object.
//
// The accessor sees its table only through DbTableAccessorOwner. It has no lock: the
// table serialises the calls.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/Guid.h"
#include "common/ILogger.h"
#include "dbserver/db/ObjectReadInfo.h"
#include "dbserver/props/PropertyAccessor.h"
#include "dbserver/tables/CDbTableStrategy.h"
#include "dbserver/tables/RowArena.h"
#include "dbserver/tables/TableRow.h"
#include "platform/mapi/MapiStructs.h"
#include "sqlclient/Pointers.h"

class DbAccessor;
class DbTableSortParams;
class QueryConstructor;

namespace DbTablePredicate {
class DbFindPredicate;
}
namespace DbTableRowSet {
class RowSet;
}

// What the accessor reads of its table; the table object implements it.
class DbTableAccessorOwner {
 public:
  virtual ~DbTableAccessorOwner() = default;
  // The folder, or the message of a sub-object table.
  virtual const VersionedId& getTableOwnerId() const = 0;
  virtual const VersionedId& getTableStoreId() const = 0;
  // One of tableKind: the object type code of the rows.
  virtual std::int32_t getTableKind() const = 0;
  // The table's own accessor, bound to its connection and store.
  virtual DbAccessor& getTableDbAccessor() = 0;
  virtual boost::shared_ptr<ILogger> getTableLogger() const = 0;
};

class DbTableAccessor {
 public:
  // A row of one load: the object and the instance.
  using RowKey = std::pair<Guid, std::int32_t>;
  struct RowKeyHash {
    std::size_t operator()(const RowKey& key) const noexcept {
      return static_cast<std::size_t>(key.first.hash() * 31 + static_cast<std::uint32_t>(key.second));
    }
  };
  using RowKeySet = std::unordered_set<RowKey, RowKeyHash>;

  // The rows of one object that a client reads: (instance, index of the row in the
  // SRowSet) in request order.
  struct RequestedObject {
    std::int64_t version = 0;
    std::uint32_t depth = 0;
    std::vector<std::pair<std::int32_t, ULONG>> rows;
  };
  // By object GUID; for recipient tables the GUID made of the row id.
  using RequestedObjects = std::map<Guid, RequestedObject>;

  // Row ids of one recipient query.
  static constexpr std::size_t kRecipientBatch = 1000;

  // A cursor over the executed query of one load. It owns its transaction until the end
  // of the result or its destruction, and hands it back once. Moved, never copied.
  class Reader {
   public:
    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&&) = delete;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    // The next row not in seenKeys (which it joins); each row skipped as seen adds 1 to
    // duplicates. False at the end of the result.
    bool fetchNextTableRow(DbTableRow::TableRowLeafPtr& row, RowKeySet& seenKeys, ULONG& duplicates,
                           const std::shared_ptr<const DbTableSortParams>& sortParams);
    // The next row, duplicates included (for a caller whose rowset keeps the rule).
    bool fetchNextTableRow(DbTableRow::TableRowLeafPtr& row,
                           const std::shared_ptr<const DbTableSortParams>& sortParams);
    // The count of a count query (0 for an empty result).
    ULONG getCount();
    // The rows fetched from here on, and their value lists, come from the arena.
    void allocateRowsFrom(const DbTableRow::RowArena& arena);

   private:
    friend class DbTableAccessor;
    Reader(DbTableAccessor& accessor, std::shared_ptr<QueryConstructor> query, const Guid& objectId);

    // The numbers of the key columns in an object table's result: "id", "version",
    // "mv_index", "unread" and, for attachments, "child_num".
    struct KeyColumns {
      int id = 0;
      int version = 0;
      int instance = 0;
      int unread = 0;
      int childNumber = 0;
    };

    // The value of the sort column ("s%u", or "agg_%u" for the aggregation category) of
    // the current row: read from `row` in object tables, from the statement in recipient
    // tables.
    void doGetSortPropValueFromRow(const SqlClient::IRowPtr& row, ULONG tag, SPropValue& value, void* parent,
                                   ULONG column, bool aggregation);
    // The name of that column, made once per result.
    const std::string& sortColumnName(ULONG column, bool aggregation);
    // A sort value of a fixed-size number type (PT_LONG, PT_I8, PT_SYSTIME) of an object
    // row, read by the column's number, found at the first row: what the property
    // conversion gives for it, without its look-up of the column by name on every row.
    void readNumberSortValue(const SqlClient::IRowPtr& row, ULONG tag, SPropValue& value, ULONG column);
    // The key of the current object row, by the column numbers its first row gave.
    void readObjectKey(const SqlClient::IRowPtr& row, Guid& objectId, std::int32_t& instance, std::int64_t& version,
                       std::int32_t& childNumber);
    void handBack();

    DbTableAccessor* accessor_;
    DbTransactionPtr transaction_;
    CDbTableStrategyPtr strategy_;
    SqlClient::IStatementPtr statement_;
    // The copy of the result row that each fetch fills again while nothing else holds it.
    SqlClient::IRowPtr row_;
    std::shared_ptr<QueryConstructor> query_;
    std::int32_t tableKind_;
    Guid objectId_;
    bool ownsTransaction_;
    std::optional<KeyColumns> keyColumns_;
    std::vector<std::string> sortNames_;
    // The numbers of the "s%u" columns read by readNumberSortValue; 0 where not found yet.
    std::vector<int> sortNumbers_;
    std::vector<std::string> aggregationNames_;
    // Where the rows and their value lists come from: the heap unless an arena is given.
    DbTableRow::ArenaFactory<DbTableRow::TableRowLeaf> leaves_;
    DbTableRow::ArenaFactory<DbUtilities::PropValueArray> valueLists_;
  };

  DbTableAccessor(DbTableAccessorOwner& table, CDbTableStrategyPtr strategy);
  DbTableAccessor(const DbTableAccessor&) = delete;
  DbTableAccessor& operator=(const DbTableAccessor&) = delete;

  const CDbTableStrategyPtr& getStrategy() const noexcept { return strategy_; }
  DbTableAccessorOwner& getTable() const noexcept { return *table_; }

  // A reader over the executed query; a non-null object id reads that object's rows only
  // (the query must be limited by identifier).
  Reader createReader(std::shared_ptr<QueryConstructor> query, const Guid& objectId);

  // False when the rows of the object were built from the property cache and added to
  // the rowset; true when the caller must read them from the database (cache off, object
  // not cached or not a visible child of the table's owner, a computed sort column, a
  // cached value missing).
  bool tryLoadRowFromCache(const Guid& objectId, const std::shared_ptr<const DbTableSortParams>& sortParams,
                           DbTableRowSet::RowSet& rowset);

  // The rows of the table's columns that satisfy the restriction.
  std::shared_ptr<DbTablePredicate::DbFindPredicate> createFindPredicate(const SPropTagArray* columns,
                                                                         const SRestriction* restriction);

  // The column values of the rows a client reads, for kinds 1, 2, 3 and 5: stored, special
  // and computed properties of each object through the property layer, one row per
  // instance. Each row's property array holds one value per column of `columns` and is
  // the allocation parent of what is written into it.
  void loadRowSetFromObjects(const SPropTagArray& columns, const PropertyAccessor::RequestSet& specialIds,
                             const PropertyAccessor::RequestSet& storedIds,
                             const PropertyAccessor::RequestSet& computedIds, const RequestedObjects& objects,
                             SRowSet& rows);
  // The same for recipient rows: one query of the recipient table per 1000 row ids when
  // any stored column is asked for; else the computed columns (the object type; any other
  // reads as MAPI_E_NOT_FOUND).
  void loadRowSetFromRecipients(const SPropTagArray& columns, const PropertyAccessor::RequestSet& storedIds,
                                const std::set<ULONG>& computedTags, const RequestedObjects& objects, SRowSet& rows);

 private:
  // The strategy's transaction, asked twice when the first answer is empty.
  DbTransactionPtr takeTransaction();
  // One column of the statement's current recipient row, as the recipient storage
  // reads it (DbTableRecipients.cpp).
  HRESULT readRecipientColumn(SqlClient::IStatement& statement, ULONG rowId, const std::string& column, ULONG tag,
                              SPropValue& value, void* parent);
  ObjectReadInfo makeObjectReference(const Guid& objectId, const RequestedObject& object) const;

  DbTableAccessorOwner* table_;  // owns the accessor
  CDbTableStrategyPtr strategy_;
};

// Hands a strategy's transaction back on destruction unless release() ran first, so that
// it goes back exactly once on every path.
class StrategyTransaction {
 public:
  StrategyTransaction(CDbTableStrategy& strategy, DbTransactionPtr transaction) noexcept
      : strategy_(&strategy), transaction_(std::move(transaction)) {}
  StrategyTransaction(const StrategyTransaction&) = delete;
  StrategyTransaction& operator=(const StrategyTransaction&) = delete;
  ~StrategyTransaction();

  DbTransaction& operator*() const noexcept { return *transaction_; }
  DbTransaction* operator->() const noexcept { return transaction_.get(); }
  const DbTransactionPtr& get() const noexcept { return transaction_; }
  // Hands the transaction back now; a failure of the strategy's release is raised.
  void release();
  // Gives the transaction up to a new owner, who hands it back.
  DbTransactionPtr dismiss() noexcept {
    released_ = true;
    return std::move(transaction_);
  }

 private:
  CDbTableStrategy* strategy_;
  DbTransactionPtr transaction_;
  bool released_ = false;
};
