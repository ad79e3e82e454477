// Making one search folder through the client's objects (the folder, its criteria and
// its first search, until its search-complete notification) in a store that holds 10
// and 500 other running search folders, each searching the whole store below its root,
// where the new folders are made too. The others are made by hand with the store
// procedure and started through the group, as an activation starts them. The process's
// CPU time counts the other searches' work as well.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/ObjectTypes.h"
#include "dbserver/db/CDbNotificationEngine.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/search/SearchCriteria.h"
#include "dbserver/search/testing/CompletionCountingSink.h"
#include "dbserver/server/testing/ServedStore.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/testing/BenchSize.h"

namespace {

using namespace vesk::testing;

const int kMessages = benchSize(500, 20);
constexpr ULONG kRestartSearch = 0x2;
constexpr ULONG kRecursiveSearch = 0x4;

// Every message whose subject is at least "beta".
struct Criteria {
  Criteria() {
    value.ulPropTag = 0x0037001F;
    value.Value.lpszW = reinterpret_cast<LPWSTR>(beta.data());
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty.relop = RELOP_GE;
    restriction.res.resProperty.ulPropTag = 0x0037001F;
    restriction.res.resProperty.lpProp = &value;
  }
  std::u16string beta = u"beta";
  SPropValue value{};
  SRestriction restriction{};
};

// A store with messages in a folder below the root and `others` running searches.
struct SearchFolderStore {
  explicit SearchFolderStore(int others) : served(("searchFolders" + std::to_string(others)).c_str()) {
    served.createFolder(inboxId, "Inbox");
    const ComPtr<IDbFolder> inbox = served.openFolder(inboxId);
    std::u16string subject;
    SPropValue value{};
    value.ulPropTag = 0x0037001F;
    _SPropValueArray values{1, &value};
    for (int i = 0; i < kMessages; ++i) {
      subject = (i % 3 == 0 ? u"beta " : u"alpha ") + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
      value.Value.lpszW = reinterpret_cast<LPWSTR>(subject.data());
      benchCheck(ServedStore::saveMessage(*inbox, values) ? S_OK : E_FAIL, "saveMessage");
    }
    root = served.openFolder(served.rootId);

    // The others: folders of type 2 with stored running criteria, then their searches.
    GUID top = served.rootId;
    const SearchCriteria stored{&criteria.restriction, 1, &top, kSearchRunning | kSearchRecursive};
    std::string blob(SearchCriteriaWriter::getSize(stored), '\0');
    SearchCriteriaWriter::write(reinterpret_cast<BYTE*>(blob.data()), stored);
    SPropValue criteriaValue{};
    criteriaValue.ulPropTag = kSearchCriteriaTag;
    criteriaValue.Value.bin.cb = static_cast<ULONG>(blob.size());
    criteriaValue.Value.bin.lpb = reinterpret_cast<BYTE*>(blob.data());
    DbAccessor accessor;
    accessor.init(*served.group, served.storeId);
    std::vector<std::pair<Guid, std::int64_t>> made;
    const auto write = accessor.getTransaction(TransactionKind::forcedWrite);
    for (int i = 0; i < others; ++i) {
      const Guid id = Guid::create();
      std::int64_t version = 0;
      write->dbProc_create_folder(id, served.rootId, L"Other " + std::to_wstring(i), 2, false, version);
      benchCheck(accessor.storeProp(version, &criteriaValue, *write, 2), "storeProp");
      made.emplace_back(id, version);
    }
    const std::int64_t storeVersion = accessor.loadStoreLoadInfo(served.storeId, *write).object.version;
    accessor.commitTransaction(*write);
    for (const auto& [id, version] : made)
      served.group->getRunningSearch({id, version}, {served.storeId, storeVersion});

    ComObject<CompletionCountingSink>::create(sink);
    served.group->getNotificationEngine(engine.put());
  }

  // One search folder made and searched through the objects.
  void makeOne() {
    GUID id = Guid::create();
    unsigned long long cookie = 0;
    benchCheck(engine->subscribe(notificationKey(1, Guid(id)).c_str(), 0x80, sink.get(), 1, &cookie), "subscribe");
    ComPtr<IDbFolder> folder;
    std::wstring name = L"New " + std::to_wstring(++count);
    const auto started = std::chrono::steady_clock::now();
    benchCheck(root->createFolder(&id, name.data(), 0, 1, folder.put()), "createFolder");
    const auto created = std::chrono::steady_clock::now();
    GUID top = served.rootId;
    benchCheck(folder->setSearchCriteria(&criteria.restriction, 1, &top, kRestartSearch | kRecursiveSearch),
               "setSearchCriteria");
    const auto set = std::chrono::steady_clock::now();
    sink->waitFor(++completions);
    const auto complete = std::chrono::steady_clock::now();
    engine->unsubscribe(cookie);
    creating += created - started;
    setting += set - created;
    completing += complete - set;
  }

  // The mean milliseconds of each step of makeOne.
  void report(benchmark::State& state) const {
    const double made = count == 0 ? 1 : count;
    state.counters["createMs"] = 1000.0 * creating.count() / made;
    state.counters["criteriaMs"] = 1000.0 * setting.count() / made;
    state.counters["searchMs"] = 1000.0 * completing.count() / made;
  }

  ServedStore served;
  Guid inboxId = Guid::create();
  ComPtr<IDbFolder> root;
  Criteria criteria;
  ComPtr<ComObject<CompletionCountingSink>> sink;
  ComPtr<IDbNotificationEngine> engine;
  int count = 0;
  int completions = 0;
  std::chrono::duration<double> creating{0}, setting{0}, completing{0};
};

// Never destroyed: the searches' threads and the engine's calls must not be ended while
// the process's own statics go.
SearchFolderStore& storeWith(int others) {
  static std::map<int, SearchFolderStore*> stores;
  auto& store = stores[others];
  if (store == nullptr) store = new SearchFolderStore(others);
  return *store;
}

void BM_MakeSearchFolderBesideOthers(benchmark::State& state) {
  SearchFolderStore& store = storeWith(static_cast<int>(state.range(0)));
  for (auto _ : state) store.makeOne();
  state.counters["others"] = static_cast<double>(state.range(0));
  store.report(state);
}
BENCHMARK(BM_MakeSearchFolderBesideOthers)
    ->Arg(10)
    ->Arg(benchSize(500, 20))
    ->Iterations(benchSize(20, 2))
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
