// getSyncInfo of 10,000 SIDs through the store object against the same batched
// statement run by hand on the same engine and store: the cost of the object's road
// (thread hop, lock, record layout) over the database's own work.

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/db/testing/GroupTesting.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/objects/CDbMsgStore.h"
#include "dbserver/props/AppConnectionServices.h"
#include "dbserver/props/DbAccessor.h"
#include "platform/com/Apartment.h"
#include "platform/com/TaskMemory.h"
#include "platform/testing/TestDirs.h"
#include "sqlclient/testing/EngineForTests.h"

namespace {

using namespace vesk::testing;

constexpr int kMessages = 10000;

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

// A store of 10,000 messages with SIDs and their version properties, and its store object.
struct SyncStore {
  SyncStore() {
    enterTestDir("bench", "syncInfo");
    // The property objects' stream convertor is a COM object.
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
        sids.push_back("sid-" + std::to_string(i));
        transaction.executeProcedure("create_sid_property", version, sids.back());
        for (USHORT id : {0xAF02, 0xAF03, 0xAF04}) writeNumber(transaction, version, id, 3, i);
        writeNumber(transaction, version, 0xAF0E, 64, 0x01D0000000000000ll + i);
        saveNewMessage(transaction, version);
      }
      transaction.commit();
    }
    for (const auto& sid : sids) sidPointers.push_back(sid.c_str());
    ComObject<HardConnection>::create(connection);
    connection->group = group.group;
    CDbMsgStore::create(static_cast<IAppConnectionServices*>(connection.get()), kStoreId, false, store, otStore);
    DbAccessor accessor;
    accessor.init(static_cast<IAppConnectionServices*>(connection.get()), kStoreId, Guid());
    const auto transaction = accessor.getTransaction(TransactionKind::read);
    store->bindToDatabase(accessor.loadStoreLoadInfo(kStoreId, *transaction), *transaction);
    transaction->commit();
  }
  ~SyncStore() {
    store.reset();
    connection.reset();
    leaveTestDir(false);
  }

  TestGroup group;
  std::vector<std::string> sids;
  std::vector<const char*> sidPointers;
  ComPtr<ComObject<HardConnection>> connection;
  ComPtr<CDbMsgStore> store;
};

SyncStore& syncStore() {
  static SyncStore instance;
  return instance;
}

void BM_SyncInfoThroughTheStore(benchmark::State& state) {
  SyncStore& s = syncStore();
  for (auto _ : state) {
    ULONG returned = 0;
    _SyncInfo* infos = nullptr;
    if (s.store->getSyncInfo(kMessages, s.sidPointers.data(), &returned, &infos) != S_OK) {
      state.SkipWithError("getSyncInfo failed");
      break;
    }
    benchmark::DoNotOptimize(infos);
    CoTaskMemFree(infos);
  }
}
BENCHMARK(BM_SyncInfoThroughTheStore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same statements and batches in one read transaction, reading the same columns.
void BM_SyncInfoStatementByHand(benchmark::State& state) {
  SyncStore& s = syncStore();
  constexpr std::int32_t params[] = {-20734, 3, -20733, 3, -20732, 3, -20722, 64};
  for (auto _ : state) {
    DbTransaction transaction(s.group.group->getDbConnection(kStoreId, false, true), DbTransactionKind::readOnly);
    std::uint64_t sum = 0;
    for (int first = 0; first < kMessages;) {
      ULONG batch = 128;
      while (batch > static_cast<ULONG>(kMessages - first)) batch /= 2;
      auto statement = transaction.prepare(CDbMsgStore::syncInfoStatement(batch));
      std::uint32_t position = 1;
      for (const std::int32_t value : params) position = sqlClientUtils::setParam(statement, position, value);
      for (ULONG i = 0; i < batch; ++i) {
        const std::string& sid = s.sids[first + i];
        statement->Set(static_cast<int>(position++), sid.c_str(), static_cast<std::int32_t>(sid.size() + 1));
      }
      statement->Execute();
      while (statement->Fetch()) {
        std::string sid;
        Guid id;
        std::int64_t number = 0;
        statement->Get("sid", sid);
        sqlClientUtils::getNotNull(statement, "id", id, E_FAIL);
        for (const char* column : {"fv", "hv", "mv", "mt", "softdel_time"}) {
          if (!statement->Get(column, number)) sum += static_cast<std::uint64_t>(number);
        }
      }
      first += static_cast<int>(batch);
    }
    transaction.commit();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SyncInfoStatementByHand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
