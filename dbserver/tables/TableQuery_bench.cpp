// A contents table's query over 100,000 messages loaded into a sorted rowset through the
// row loader, against the same SELECT fetched bare on the same engine and store: the
// cost of reading keys and sort values into leaf rows (measured alone as well) and of
// placing them in the tree.

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "config/Log/NullLogger.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/db/testing/GroupTesting.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/props/AppConnectionServices.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/tables/DbTableAccessor.h"
#include "dbserver/tables/DbTableSortParams.h"
#include "dbserver/tables/QueryConstructor.h"
#include "dbserver/tables/RowSet.h"
#include "platform/com/Apartment.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/testing/TestDirs.h"
#include "sqlclient/testing/EngineForTests.h"

namespace {

using namespace vesk::testing;

constexpr int kMessages = 100000;
constexpr ULONG kDeliveryTime = 0x0E060040;
constexpr ULONG kImportance = 0x00170003;

// The synchronizator's connection as the property layer sees it.
class HardConnection : public ComObjectRoot, public IAppConnectionServices {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<HardConnection, IAppConnectionServices>()}; }
  HRESULT getLog(ILog** out) override { return group->getLog(out); }
  HRESULT getNotificationEngine(IDbNotificationEngine** out) override { return group->getNotificationEngine(out); }
  HRESULT isClientConnection() override { return S_FALSE; }
  HRESULT openObject(const GUID&, const GUID&, ULONG, IDbMapiProps**) override { return MAPI_E_NO_SUPPORT; }
  HRESULT getStores(ULONG, ULONG*, GUID**) override { return MAPI_E_NO_SUPPORT; }
  HRESULT getNamedPropsManager(IDbNamedPropsManager**) override { return MAPI_E_NO_SUPPORT; }
  boost::shared_ptr<ConnectionGroup> getConnectionGroup() override { return group; }
  const CLock* getGroupLock() override { return &group->getGroupLock(); }
  boost::shared_ptr<DbConnection> getDbConnection(const Guid& storeId, bool firstUse) override {
    return group->getDbConnection(storeId, false, firstUse);
  }
  SpecialStoragePtr getSpecialStorage() override { return {}; }
  HRESULT openMessage(const Guid&, bool, bool, std::shared_ptr<OpenMessageGuard>&) override { return E_NOTIMPL; }
  void countNewMessage() noexcept override {}

  boost::shared_ptr<ConnectionGroup> group;
};

// The folder's contents strategy reading on the group's connection.
class GroupContents : public CDbGenericTableStrategy {
 public:
  GroupContents(boost::shared_ptr<ConnectionGroup> group, const VersionedId& folder, const VersionedId& store)
      : CDbGenericTableStrategy(nullptr, folder, store, 2), group_(std::move(group)) {}
  DbTransactionPtr getTransaction() override {
    return boost::make_shared<DbTransaction>(group_->getDbConnection(kStoreId, false, true),
                                             DbTransactionKind::readOnly);
  }
  void releaseTransaction(const DbTransactionPtr& transaction) override { transaction->commit(); }

 private:
  boost::shared_ptr<ConnectionGroup> group_;
};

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

struct ContentsStore {
  ContentsStore() {
    enterTestDir("bench", "tableQuery");
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    useEngineRoot();
    std::int64_t storeVersion = 0;
    ULONG storeNumber = 0;
    Guid namespaceId;
    group.group->createCommonDatabase(DatabaseOperations::kUseTemplate);
    group.group->createStoreDatabase(kStoreId, kRootId, 0, L"owner@example.com", DatabaseOperations::kUseTemplate,
                                     storeVersion, storeNumber, namespaceId);
    {
      DbTransaction transaction(group.group->getDbConnection(kStoreId, false, true));
      transaction.execProc("create_folder", kFolderId, kRootId, std::string("Inbox"), std::int32_t{1}, false);
      for (int i = 0; i < kMessages; ++i) {
        const std::int64_t version = createMessage(transaction, Guid::create());
        writeNumber(transaction, version, 0x0017, 3, i % 3);
        writeNumber(transaction, version, 0x0E06, 64, 0x01D0000000000000ll + 7919ll * i);
        saveNewMessage(transaction, version);
      }
      std::int64_t folderVersion = 0;
      transaction.dbProc_get_object_visible_version(kFolderId, folderVersion);
      table.folder = {kFolderId, folderVersion, storeNumber};
      table.store = {kStoreId, storeVersion, storeNumber};
      transaction.commit();
    }
    ComObject<HardConnection>::create(connection);
    connection->group = group.group;
    table.accessor.init(static_cast<IAppConnectionServices*>(connection.get()), kStoreId, Guid());
    strategy = boost::make_shared<GroupContents>(group.group, table.folder, table.store);
    const ULONG order[] = {2, 0, 0, kDeliveryTime, TABLE_SORT_DESCEND, kImportance, TABLE_SORT_ASCEND};
    sort = DbTableSortParams::create(reinterpret_cast<const SSortOrderSet*>(order), DbTableSortParams::kImplicitNone);
    query = QueryConstructor::create(nullptr, sort, nullptr, 2, strategy, table.logger, queryLimit::none);
  }
  ~ContentsStore() {
    query.reset();
    strategy.reset();
    connection.reset();
    leaveTestDir(false);
  }

  TestGroup group;
  ComPtr<ComObject<HardConnection>> connection;
  BenchTable table;
  CDbTableStrategyPtr strategy;
  DbTableSortParamsPtr sort;
  QueryConstructorPtr query;
};

ContentsStore& contentsStore() {
  static ContentsStore instance;
  return instance;
}

void BM_ContentsQueryIntoRowSet(benchmark::State& state) {
  ContentsStore& s = contentsStore();
  DbTableAccessor accessor(s.table, s.strategy);
  for (auto _ : state) {
    DbTableBookmarks bookmarks;
    DbTableRowSet::RowSet rowset(s.table.logger, bookmarks, nullptr, s.sort);
    DbTableAccessor::Reader reader = accessor.createReader(s.query, Guid());
    // As a table loads: every row read, room made, then each placed unless its
    // instance key is there already.
    std::vector<DbTableRow::TableRowLeafPtr> read;
    DbTableRow::TableRowLeafPtr row;
    while (reader.fetchNextTableRow(row, s.sort)) read.push_back(std::move(row));
    rowset.reserve(read.size());
    for (const auto& each : read) rowset.addNewRow(each);
    if (rowset.getTotalRowCount() != kMessages) {
      state.SkipWithError("wrong row count");
      break;
    }
  }
}
BENCHMARK(BM_ContentsQueryIntoRowSet)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader alone: leaf rows made and dropped, no rowset.
void BM_ContentsQueryIntoLeafRows(benchmark::State& state) {
  ContentsStore& s = contentsStore();
  DbTableAccessor accessor(s.table, s.strategy);
  for (auto _ : state) {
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
    DbTransaction transaction(s.group.group->getDbConnection(kStoreId, false, true), DbTransactionKind::readOnly);
    const SqlClient::IStatementPtr statement = s.query->prepare(transaction);
    statement->Execute();
    int rows = 0;
    while (statement->Fetch()) ++rows;
    transaction.commit();
    if (rows != kMessages) {
      state.SkipWithError("wrong row count");
      break;
    }
  }
}
BENCHMARK(BM_ContentsQueryFetchedBare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
