// getSyncInfo of 10,000 SIDs through the store object against the same batched
// statement run by hand on the same engine and store: the cost of the object's road
// (thread hop, lock, record layout) over the database's own work.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/db/testing/BenchStore.h"
#include "dbserver/objects/CDbMsgStore.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/props/testing/AccessorTesting.h"
#include "platform/com/TaskMemory.h"
#include "platform/testing/BenchSize.h"

namespace {

using namespace vesk::testing;

// With 10,000 messages one pass runs 79 statements, 78 batches of 128 and one of 16; with 500 it
// runs seven: three of 128, then 64, 32, 16 and 4.
const int kMessages = benchSize(10000, 500);

// A store of 10,000 messages with SIDs and their version properties, and its store object
// on the synchronizator's connection.
struct SyncStore {
  // Seeds the messages first, then makes the connection and the store object, which has to be
  // bound to its row before getSyncInfo can use it.
  SyncStore() {
    store.seedMessages(kMessages, [this](DbTransaction& transaction, std::int64_t version, int i) {
      sids.push_back("sid-" + std::to_string(i));
      transaction.executeProcedure("create_sid_property", version, sids.back());
      for (USHORT id : {0xAF02, 0xAF03, 0xAF04}) writeNumber(transaction, version, id, 3, i);
      // Adding i gives every message its own time.
      writeNumber(transaction, version, 0xAF0E, 64, 0x01D0000000000000ll + i);
    });
    // Done only after seeding, because a growing vector may move its strings and leave earlier
    // c_str pointers dangling.
    for (const auto& sid : sids) sidPointers.push_back(sid.c_str());
    ComObject<AppConnectionDouble>::create(connection);
    connection->bind(store.group.group, false);
    IAppConnectionServices* services = connection.get();
    CDbMsgStore::create(services, kStoreId, false, object, otStore);
    DbAccessor accessor;
    accessor.init(services, kStoreId, Guid());
    const auto transaction = accessor.getTransaction(TransactionKind::read);
    // The row is loaded through a separate accessor, and the same transaction serves both the load
    // and the binding.
    object->bindToDatabase(accessor.loadStoreLoadInfo(kStoreId, *transaction), *transaction);
    transaction->commit();
  }
  // Releases the object before the connection it is bound to, and both before the store's own
  // teardown.
  ~SyncStore() {
    object.reset();
    connection.reset();
  }

  // Declared first, so it is destroyed after the members that work on it.
  BenchStore store{"syncInfo"};
  std::vector<std::string> sids;
  std::vector<const char*> sidPointers;
  ComPtr<ComObject<AppConnectionDouble>> connection;
  ComPtr<CDbMsgStore> object;
};

SyncStore& syncStore() {
  // Seeded on the first call and shared by both benchmarks. They call this before their timing
  // loops, so the seeding is not measured.
  static SyncStore instance;
  return instance;
}

void BM_SyncInfoThroughTheStore(benchmark::State& state) {
  SyncStore& s = syncStore();
  for (auto _ : state) {
    ULONG returned = 0;
    _SyncInfo* infos = nullptr;
    if (s.object->getSyncInfo(kMessages, s.sidPointers.data(), &returned, &infos) != S_OK) {
      state.SkipWithError("getSyncInfo failed");
      break;
    }
    benchmark::DoNotOptimize(infos);
    // Each call returns a new block owned by the caller; freeing it here keeps memory flat and
    // counts as part of the measured road.
    CoTaskMemFree(infos);
  }
}
// Real time is needed because the call's work runs on another thread, which the CPU time of the
// benchmark's own thread would not show.
BENCHMARK(BM_SyncInfoThroughTheStore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same statements and batches in one read transaction, reading the same columns.
void BM_SyncInfoStatementByHand(benchmark::State& state) {
  SyncStore& s = syncStore();
  // The signed 16-bit forms of the ids getSyncInfo binds, each followed by its type: 0xAF02 is
  // 44802, and 44802 - 65536 = -20734.
  constexpr std::int32_t params[] = {-20734, 3, -20733, 3, -20732, 3, -20722, 64};
  for (auto _ : state) {
    DbTransaction transaction(s.store.group.group->getDbConnection(kStoreId, false, true), DbTransactionKind::readOnly);
    std::uint64_t sum = 0;
    for (int first = 0; first < kMessages;) {
      ULONG batch = 128;
      while (batch > static_cast<ULONG>(kMessages - first)) batch /= 2;
      auto statement = transaction.prepare(CDbMsgStore::syncInfoStatement(batch));
      std::uint32_t position = 1;
      for (const std::int32_t value : params) position = sqlClientUtils::setParam(statement, position, value);
      for (ULONG i = 0; i < batch; ++i) {
        const std::string& sid = s.sids[first + i];
        // The length includes the terminating zero byte, so the bound octets equal those
        // getSyncInfo sends.
        statement->Set(static_cast<int>(position++), sid.c_str(), static_cast<std::int32_t>(sid.size() + 1));
      }
      statement->Execute();
      while (statement->Fetch()) {
        std::string sid;
        Guid id;
        std::int64_t number = 0;
        // The SID is read but not matched to a request, and no record is filled; that work belongs
        // to the object's side of the comparison.
        statement->Get("sid", sid);
        sqlClientUtils::getNotNull(statement, "id", id, E_FAIL);
        for (const char* column : {"fv", "hv", "mv", "mt", "softdel_time"}) {
          // Summing the values gives the reads a result that DoNotOptimize can keep alive.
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
