// A running search's one-statement full search over 100,000 messages (the criteria
// update through the search's thread until its search-complete notification) against
// the same condition written by hand as one INSERT INTO search_results SELECT on the
// same engine and store.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "dbserver/db/CDbNotificationEngine.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/db/testing/BenchStore.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/search/RunningSearch.h"
#include "dbserver/search/SearchCriteria.h"
#include "dbserver/search/testing/CompletionCountingSink.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/testing/BenchSize.h"

namespace {

using namespace vesk::testing;

const int kMessages = benchSize(100000, 1000);
const Guid kSearchFolderId = testGuid(0xB1);

struct SearchStore {
  SearchStore() {
    store.seedMessages(kMessages, [](DbTransaction& transaction, std::int64_t version, int i) {
      sqlClientUtils::bindAndExecute(
          transaction.prepare("update object set x0037001f = ?, unread = ? where object_version = ?"),
          std::string(i % 3 == 0 ? "beta " : "alpha ") + std::to_string(i), i % 2 == 0, version);
    });
    DbTransaction transaction = store.writeTransaction();
    std::int64_t folderVersion = 0;
    transaction.dbProc_create_folder(kSearchFolderId, kRootId, L"Found", 2, false, folderVersion);
    // Criteria: every message of the inbox whose subject is at least "beta".
    SPropValue value{};
    value.ulPropTag = 0x0037001F;
    std::u16string beta = u"beta";
    value.Value.lpszW = beta.data();
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty.relop = RELOP_GE;
    restriction.res.resProperty.ulPropTag = 0x0037001F;
    restriction.res.resProperty.lpProp = &value;
    GUID folders[1] = {kFolderId};
    const SearchCriteria criteria{&restriction, 1, folders, kSearchRunning};
    std::string blob(SearchCriteriaWriter::getSize(criteria), '\0');
    SearchCriteriaWriter::write(reinterpret_cast<BYTE*>(blob.data()), criteria);
    transaction.commit();
    // Stored as the search folder object stores it.
    SPropValue stored{};
    stored.ulPropTag = kSearchCriteriaTag;
    stored.Value.bin.cb = static_cast<ULONG>(blob.size());
    stored.Value.bin.lpb = reinterpret_cast<BYTE*>(blob.data());
    DbAccessor accessor;
    accessor.init(*store.group.group, kStoreId);
    const auto write = accessor.getTransaction(TransactionKind::forcedWrite);
    accessor.storeProp(folderVersion, &stored, *write, 2);
    accessor.commitTransaction(*write);

    search = RunningSearch::create(store.group.group, {kSearchFolderId, folderVersion}, {kStoreId, store.storeVersion});
    ComObject<CompletionCountingSink>::create(sink);
    ComPtr<IDbNotificationEngine> engine;
    store.group.group->getNotificationEngine(engine.put());
    unsigned long long cookie = 0;
    engine->subscribe(notificationKey(1, kSearchFolderId).c_str(), 0x80, sink.get(), 1, &cookie);
  }

  BenchStore store{"runningSearch"};
  boost::shared_ptr<RunningSearch> search;
  ComPtr<ComObject<CompletionCountingSink>> sink;
};

// Never destroyed: the search's thread and the engine's calls must not be ended while the
// process's own statics go.
SearchStore& searchStore() {
  static SearchStore* instance = new SearchStore;
  return *instance;
}

// Both runs start from the same table: the rows of the run before deleted and their old
// versions collected, outside the timing.
void clearResults(benchmark::State& state, SearchStore& s) {
  state.PauseTiming();
  {
    DbTransaction transaction(s.store.group.group->getDbConnection(kStoreId, false, true));
    sqlClientUtils::bindAndExecute(transaction.prepare("delete from search_results where folder_id = ?"),
                                   kSearchFolderId);
    transaction.commit();
  }
  {
    DbTransaction transaction(s.store.group.group->getDbConnection(kStoreId, false, true));
    const auto rows = transaction.prepare("select count(*) from search_results");
    rows->Execute();
    rows->Fetch();
    transaction.commit();
  }
  state.ResumeTiming();
}

void BM_OneStatementFullSearch(benchmark::State& state) {
  SearchStore& s = searchStore();
  int runs = 0;
  {
    std::lock_guard guard(s.sink->mutex);
    runs = s.sink->completed;
  }
  for (auto _ : state) {
    clearResults(state, s);
    s.search->onUpdateSearchCriteria();
    s.sink->waitFor(++runs);
  }
}
BENCHMARK(BM_OneStatementFullSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The old rows deleted and the same condition inserted by hand, in one transaction.
void BM_InsertSelectByHand(benchmark::State& state) {
  SearchStore& s = searchStore();
  for (auto _ : state) {
    clearResults(state, s);
    DbTransaction transaction(s.store.group.group->getDbConnection(kStoreId, false, true));
    sqlClientUtils::bindAndExecute(transaction.prepare("delete from search_results where folder_id = ?"),
                                   kSearchFolderId);
    const auto insert = sqlClientUtils::bindAndExecute(
        transaction.prepare("insert into search_results (folder_id, parent_id, result_id, unread) select ?, "
                            "o.parent_id, o.id, o.unread from object_with_parent_view o where o.parent_id = ? and "
                            "o.object_type = 'me' and o.x0037001f >= ?"),
        kSearchFolderId, kFolderId, std::string("beta"));
    benchmark::DoNotOptimize(insert->AffectedRows());
    transaction.commit();
  }
}
BENCHMARK(BM_InsertSelectByHand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
