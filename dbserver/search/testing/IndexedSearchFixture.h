#pragma once
// Running searches with the full-text index: the profile of RunningSearchFixture whose
// application server runs the real indexing service over the search daemon stand-in,
// messages with a subject and a body written by the store procedures and paged into the
// index, a model of them, and the results that the in-memory evaluator of the
// restriction translation selects over that model.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "comsupport/EntryId.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/search/FTSIndexingServiceImpl.h"
#include "dbserver/search/SearchFolderScope.h"
#include "dbserver/search/testing/IndexingServiceTesting.h"
#include "dbserver/search/testing/MessageEvaluation.h"
#include "dbserver/search/testing/RunningSearchFixture.h"
#include "dbserver/tables/IDbTable.h"
#include "platform/searchd/testing/SearchDaemon.h"
#include "platform/services/ScriptedServices.h"

namespace vesk::testing {

class IndexedSearchFixture : public RunningSearchFixture {
 protected:
  // What the test wrote of a message.
  struct Message {
    Guid folder;
    std::string subject;
    std::optional<std::string> body;
    bool unread = false;
    bool deleted = false;
    std::int64_t version = 0;
  };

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

  // A saved message (not yet indexed); thread-safe.
  Guid addMessage(const Guid& folder, const std::string& subject, const std::optional<std::string>& body, bool unread) {
    const Guid id = Guid::create();
    const std::int64_t version =
        makeMessage(id, folder, std::string(), [&](DbTransaction& transaction, std::int64_t made) {
          sqlClientUtils::bindAndExecute(
              transaction.prepare("update object set x0037001f = ?, unread = ? where object_version = ?"), subject,
              unread, made);
          if (body) writeString(transaction, made, 0x1000, *body);
        });
    const std::lock_guard guard(modelMutex_);
    model_[id] = Message{folder, subject, body, unread, false, version};
    return id;
  }
  void markUnread(const Guid& id, bool unread) {
    setUnread(id, unread);
    const std::lock_guard guard(modelMutex_);
    model_.at(id).unread = unread;
  }
  void markDeleted(const Guid& id) {
    softDelete(id);
    const std::lock_guard guard(modelMutex_);
    model_.at(id).deleted = true;
  }
  std::map<Guid, Message> model() {
    const std::lock_guard guard(modelMutex_);
    return model_;
  }

  // Queues the message's index update.
  void queueIndexing(const Guid& id) {
    service->addTask(
        FTSIndexingTask{.operation = FTSIndexingTask::update, .namespaceId = namespaceId(), .objectId = id});
  }
  // object id (plain text) to the document ids of the index table, over the handle.
  std::map<std::string, std::set<std::int64_t>> indexRows(MYSQL* handle) {
    std::map<std::string, std::set<std::int64_t>> found;
    for (const auto& row : searchd::testing::queryRows(
             handle, "SELECT id, object_id FROM " + indexTable() + " LIMIT 100000 OPTION max_matches=100000"))
      found[row.at(1)].insert(std::stoll(row.at(0)));
    return found;
  }
  // Queues the messages' index updates and waits until the index holds their versions.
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
    });
  }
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

  // The messages the evaluator selects in the folders (with every folder below them when
  // recursive); with `words`, the content conditions on the indexed subject and body
  // hold as the index answers them (each word of the text part of a word of the value).
  std::set<Guid> expected(const SRestriction& restriction, const std::vector<GUID>& folders, bool recursive,
                          bool words = false) {
    const std::set<Guid> scope = scopeOf(folders, recursive);
    std::vector<Guid> ids;
    std::vector<evaluation::Message> messages;
    std::map<Guid, int> folderNumbers;
    for (const auto& [id, message] : model()) {
      if (message.deleted || scope.count(message.folder) == 0) continue;
      const int folder = folderNumbers.emplace(message.folder, static_cast<int>(folderNumbers.size())).first->second;
      messages.push_back({folder, message.subject, message.body, message.unread});
      ids.push_back(id);
    }
    std::set<Guid> found;
    for (const std::size_t position : evaluation::selected(restriction, messages, words)) found.insert(ids[position]);
    return found;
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
  Guid deeper = testGuid(0x63);  // made by tests that need it

 private:
  std::set<Guid> scopeOf(const std::vector<GUID>& folders, bool recursive) {
    const std::map<Guid, Guid> parents = {{inbox, rootId}, {archive, rootId}, {sub, inbox}, {deeper, sub}};
    std::set<Guid> scope;
    for (const auto& [folder, parent] : parents) {
      for (const GUID& given : folders) {
        Guid at = folder;
        while (true) {
          if (at == Guid(given)) scope.insert(folder);
          if (!recursive || !parents.count(at)) break;
          at = parents.at(at);
        }
      }
    }
    return scope;
  }

  services::ScriptedServicesScope services_;
  std::mutex modelMutex_;
  std::map<Guid, Message> model_;  // guarded by modelMutex_
};

}  // namespace vesk::testing
