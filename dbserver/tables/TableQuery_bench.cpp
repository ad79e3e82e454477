// A contents table's query over 100,000 messages loaded into a sorted rowset through the
// row loader, against the same SELECT fetched bare on the same engine and store: the
// cost of reading keys and sort values into leaf rows (measured alone as well) and of
// placing them in the tree.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/Log/NullLogger.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/db/testing/BenchStore.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/props/testing/AccessorTesting.h"
#include "dbserver/tables/DbTableAccessor.h"
#include "dbserver/tables/DbTableSortParams.h"
#include "dbserver/tables/QueryConstructor.h"
#include "dbserver/tables/RowSet.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/testing/BenchSize.h"

namespace {

using namespace vesk::testing;

// Both the number of messages seeded and the row count that each benchmark demands of every pass.
const int kMessages = benchSize(100000, 1000);
// A tag holds the property id in its high word and the type in its low word: 0x0E060040 is id
// 0x0E06 with type 64, the pair that writeNumber is given when the store is seeded.
constexpr ULONG kDeliveryTime = 0x0E060040;
constexpr ULONG kImportance = 0x00170003;

// The folder's contents strategy reading on the group's connection.
class GroupContents : public CDbGenericTableStrategy {
 public:
  GroupContents(boost::shared_ptr<ConnectionGroup> group, const VersionedId& folder, const VersionedId& store)
      : CDbGenericTableStrategy(nullptr, folder, store, 2), group_(std::move(group)) {}
  // Opens a new read-only transaction on each call and keeps none, so the caller must hand it to
  // releaseTransaction, which commits it.
  DbTransactionPtr getTransaction() override {
    return boost::make_shared<DbTransaction>(group_->getDbConnection(kStoreId, false, true),
                                             DbTransactionKind::readOnly);
  }
  void releaseTransaction(const DbTransactionPtr& transaction) override { transaction->commit(); }

 private:
  boost::shared_ptr<ConnectionGroup> group_;
};

// Gives the table accessor the identity, property accessor and logger it asks its owner for. The
// getters return references to members, so the object must outlive the accessors made from it, and
// ContentsStore fills folder and store before use.
class BenchTable : public DbTableAccessorOwner {
 public:
  const VersionedId& getTableOwnerId() const override { return folder; }
  const VersionedId& getTableStoreId() const override { return store; }
  std::int32_t getTableKind() const override { return 2; }
  DbAccessor& getTableDbAccessor() override { return accessor; }
  boost::shared_ptr<ILogger> getTableLogger() const override { return logger; }

  VersionedId folder;
  VersionedId store;
  DbAccessor accessor;
  boost::shared_ptr<ILogger> logger = boost::make_shared<NullLogger>();
};

// Seeds the messages, then builds what the benchmarks share: the connection, the strategy, the
// sort order and the query made from the last two. The steps depend on each other, as the strategy
// copies or refers to the folder and store ids set just before.
struct ContentsStore {
  ContentsStore() {
    store.seedMessages(kMessages, [](DbTransaction& transaction, std::int64_t version, int i) {
      writeNumber(transaction, version, 0x0017, 3, i % 3);
      // Times rise with i and are all different: i = 2 gives the base plus 15838. Descending order
      // therefore starts with the message seeded last, and importance never has to break a tie.
      writeNumber(transaction, version, 0x0E06, 64, 0x01D0000000000000ll + 7919ll * i);
    });
    {
      DbTransaction transaction = store.writeTransaction();
      std::int64_t folderVersion = 0;
      transaction.dbProc_get_object_visible_version(kFolderId, folderVersion);
      table.folder = {kFolderId, folderVersion, store.storeNumber};
      table.store = {kStoreId, store.storeVersion, store.storeNumber};
      transaction.commit();
    }
    ComObject<AppConnectionDouble>::create(connection);
    connection->bind(store.group.group, false);
    table.accessor.init(static_cast<IAppConnectionServices*>(connection.get()), kStoreId, Guid());
    strategy = boost::make_shared<GroupContents>(store.group.group, table.folder, table.store);
    // Two sorts, no categories and none expanded, then a tag and a direction for each sort.
    // Without categories the rowset makes no header rows, so its total can be compared with
    // kMessages directly.
    const ULONG order[] = {2, 0, 0, kDeliveryTime, TABLE_SORT_DESCEND, kImportance, TABLE_SORT_ASCEND};
    sort = DbTableSortParams::create(reinterpret_cast<const SSortOrderSet*>(order), DbTableSortParams::kImplicitNone);
    query = QueryConstructor::create(nullptr, sort, nullptr, 2, strategy, table.logger, queryLimit::none);
  }
  // This body runs before the members are destroyed, so the query, the strategy and the connection
  // are released in that order while the store still exists.
  ~ContentsStore() {
    query.reset();
    strategy.reset();
    connection.reset();
  }

  BenchStore store{"tableQuery"};
  ComPtr<ComObject<AppConnectionDouble>> connection;
  BenchTable table;
  CDbTableStrategyPtr strategy;
  DbTableSortParamsPtr sort;
  QueryConstructorPtr query;
};

// Built on the first call and shared by the three benchmarks. They call it ahead of their timed
// loops, so seeding is not measured.
ContentsStore& contentsStore() {
  static ContentsStore instance;
  return instance;
}

void BM_ContentsQueryIntoRowSet(benchmark::State& state) {
  ContentsStore& s = contentsStore();
  DbTableAccessor accessor(s.table, s.strategy);
  for (auto _ : state) {
    // Bookmarks and rowset are new in each pass, so every load starts from an empty tree; taking
    // the tree down at the end of the pass is timed too.
    DbTableBookmarks bookmarks;
    DbTableRowSet::RowSet rowset(s.table.logger, bookmarks, nullptr, s.sort);
    DbTableAccessor::Reader reader = accessor.createReader(s.query, Guid());
    // As a table loads: every row read, room made, then each placed unless its
    // instance key is there already.
    std::vector<DbTableRow::TableRowLeafPtr> read;
    DbTableRow::TableRowLeafPtr row;
    while (reader.fetchNextTableRow(row, s.sort)) read.push_back(std::move(row));
    // The row count is known only after the whole query has been read, which is why rows are
    // collected first and placed afterwards.
    rowset.reserve(read.size());
    for (const auto& each : read) rowset.addNewRow(each);
    if (rowset.getTotalRowCount() != static_cast<ULONG>(kMessages)) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError("wrong row count");
      break;
    }
  }
}
// Real time also counts waiting for the engine, which this thread's CPU time would leave out.
BENCHMARK(BM_ContentsQueryIntoRowSet)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader alone: leaf rows made and dropped, no rowset.
void BM_ContentsQueryIntoLeafRows(benchmark::State& state) {
  ContentsStore& s = contentsStore();
  DbTableAccessor accessor(s.table, s.strategy);
  for (auto _ : state) {
    // Set against the rowset benchmark, the difference is the cost of collecting the rows, making
    // room and placing them.
    DbTableAccessor::Reader reader = accessor.createReader(s.query, Guid());
    DbTableRow::TableRowLeafPtr row;
    int rows = 0;
    while (reader.fetchNextTableRow(row, s.sort)) ++rows;
    if (rows != kMessages) {
      state.SkipWithError("wrong row count");
      break;
    }
  }
}
BENCHMARK(BM_ContentsQueryIntoLeafRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same statement with the same parameters, every row fetched and nothing read.
void BM_ContentsQueryFetchedBare(benchmark::State& state) {
  ContentsStore& s = contentsStore();
  for (auto _ : state) {
    // Opened inside the loop, so each pass pays for the transaction, the preparing of the
    // statement and the commit as well as the fetches.
    DbTransaction transaction(s.store.group.group->getDbConnection(kStoreId, false, true), DbTransactionKind::readOnly);
    const SqlClient::IStatementPtr statement = s.query->prepare(transaction);
    statement->Execute();
    int rows = 0;
    while (statement->Fetch()) ++rows;
    // Committed before the count is checked, so the early exit leaves no transaction open.
    transaction.commit();
    if (rows != kMessages) {
      state.SkipWithError("wrong row count");
      break;
    }
  }
}
BENCHMARK(BM_ContentsQueryFetchedBare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
