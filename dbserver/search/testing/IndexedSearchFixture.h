#pragma once
// Running searches with the full-text index: the profile of RunningSearchFixture whose
// application server runs the real indexing service over the search daemon stand-in,
// the messages' index updates and the waits for them, and indexed_ids.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "comsupport/EntryId.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/search/FTSIndexingServiceImpl.h"
#include "dbserver/search/SearchFolderScope.h"
#include "dbserver/search/testing/IndexingServiceTesting.h"
#include "dbserver/search/testing/RunningSearchFixture.h"
#include "dbserver/tables/IDbTable.h"
#include "platform/searchd/testing/SearchDaemon.h"
#include "platform/services/ScriptedServices.h"

namespace vesk::testing {

class IndexedSearchFixture : public RunningSearchFixture {
 protected:
  IndexedSearchFixture() : services_(script(daemon)) {}

  boost::shared_ptr<FTSIndexingService> makeIndexingService(const boost::shared_ptr<ILogger>&) override {
    service = FTSIndexingServiceImpl::create(serviceLog);
    return service;
  }
  void TearDown() override {
    if (service) service->stop();
    RunningSearchFixture::TearDown();
  }

  static services::ServiceScript script(const searchd::testing::SearchDaemon& daemon) {
    services::ServiceScript made;
    made.states = {{SERVICE_RUNNING}};
    made.processId = static_cast<DWORD>(daemon.pid());
    return made;
  }

  Guid namespaceId() { return group->getDbConnection(storeId, false, true)->getNamespaceGuid(); }
  std::string indexTable() { return FTSIndexingServiceImpl::getIndexTableName(namespaceId()); }

  // Queues the message's index update.
  void queueIndexing(const Guid& id) {
    service->addTask(
        FTSIndexingTask{.operation = FTSIndexingTask::update, .namespaceId = namespaceId(), .objectId = id});
  }
  // object id (plain text) to the document ids of the index table, over the handle; none
  // while the indexing thread has not made the table yet.
  std::map<std::string, std::set<std::int64_t>> indexRows(MYSQL* handle) {
    std::map<std::string, std::set<std::int64_t>> found;
    std::vector<std::vector<std::string>> rows;
    try {
      rows = searchd::testing::queryRows(
          handle, "SELECT id, object_id FROM " + indexTable() + " LIMIT 100000 OPTION max_matches=100000");
    } catch (const std::runtime_error&) {
      return found;
    }
    for (const auto& row : rows) found[row.at(1)].insert(std::stoll(row.at(0)));
    return found;
  }
  // Queues the messages' index updates and waits until the index holds their versions
  // and the indexing thread has carried out the updates: the paging may have written a
  // message's row before its update, which takes the row out before it writes it anew, so
  // that a search meanwhile would not find the message.
  bool indexed(const std::vector<Guid>& ids) {
    for (const Guid& id : ids) queueIndexing(id);
    const searchd::testing::MysqlHandle handle = daemon.open();
    const std::map<Guid, Message> messages = model();
    return eventually([&] {
             const auto rows = indexRows(handle.get());
             for (const Guid& id : ids) {
               const auto row = rows.find(id.toPlainString());
               if (row == rows.end() || row->second.count(messages.at(id).version) == 0) return false;
             }
             return true;
           }) &&
           queuedTasksDone(handle.get());
  }
  // Waits until the indexing thread has carried out every task queued so far: the thread
  // takes its tasks in order, so a removal queued last, of a row written here for no
  // message, is the last of them.
  bool queuedTasksDone(MYSQL* handle) {
    const Guid sentinel = Guid::create();
    searchd::testing::execute(handle, "REPLACE INTO " + indexTable() + " (id, object_id) VALUES (" +
                                          std::to_string(kSentinelRow) + ", '" + sentinel.toPlainString() + "')");
    service->addTask(
        FTSIndexingTask{.operation = FTSIndexingTask::remove, .namespaceId = namespaceId(), .objectId = sentinel});
    return eventually([&] { return indexRows(handle).count(sentinel.toPlainString()) == 0; });
  }
  // The document id of that row, far above every object version of the tests.
  static constexpr std::int64_t kSentinelRow = 4'000'000'000'000'000'000;
  // Every message of the model indexed.
  bool indexedAll() {
    std::vector<Guid> ids;
    for (const auto& [id, message] : model()) ids.push_back(id);
    return indexed(ids);
  }

  // The object versions in indexed_ids.
  std::set<std::int64_t> indexedIds() {
    const auto transaction = storeTransaction();
    const SqlClient::IStatementPtr rows = transaction->prepare("select object_version from indexed_ids");
    rows->Execute();
    std::set<std::int64_t> found;
    while (rows->Fetch()) {
      std::int64_t version = 0;
      rows->Get(1, &version);
      found.insert(version);
    }
    transaction->commit();
    return found;
  }
  // One row no search writes: it stays while no search uses the index.
  static constexpr std::int64_t kUntouched = 424242;
  void markUntouched() {
    const auto transaction = storeTransaction();
    transaction->executeImmediate("delete from indexed_ids");
    transaction->executeImmediate("insert into indexed_ids(object_version) values(" + std::to_string(kUntouched) + ")");
    transaction->commit();
  }

  std::set<std::int64_t> versionsOf(const std::set<Guid>& ids) {
    const std::map<Guid, Message> messages = model();
    std::set<std::int64_t> versions;
    for (const Guid& id : ids) versions.insert(messages.at(id).version);
    return versions;
  }

  // The ids of the rows of an open table.
  static std::set<Guid> tableIds(IDbTable& table) {
    std::set<Guid> ids;
    ULONG tags[2] = {1, 0x0FFF0102};
    if (FAILED(table.setColumns(reinterpret_cast<SPropTagArray*>(tags), 0)) || FAILED(table.seekRow(0, 0, nullptr)))
      return {Guid::create()};
    SRowSet* rows = nullptr;
    if (FAILED(table.queryRows(1000, 1, &rows)) || rows == nullptr) return {Guid::create()};
    for (ULONG i = 0; i < rows->cRows; ++i) {
      const SPropValue& value = rows->aRow[i].lpProps[0];
      if (PROP_TYPE(value.ulPropTag) == PT_BINARY)
        ids.insert(Guid(EntryId(value.Value.bin.lpb, value.Value.bin.cb).getObjectGuid()));
    }
    InternalMapiAlloc::freeRowSet(rows, MapiAlloc::taskMemoryFunctions().freeBuffer);
    return ids;
  }

  searchd::testing::SearchDaemon daemon;
  boost::shared_ptr<AllLinesLogger> serviceLog = boost::make_shared<AllLinesLogger>();
  boost::shared_ptr<FTSIndexingServiceImpl> service;

 private:
  services::ScriptedServicesScope services_;
};

}  // namespace vesk::testing
