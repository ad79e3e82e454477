#pragma once
// Test support for the indexing loop: the search daemon stand-in registered (through the
// scripted service backend) as the running VESKIndexingService, a manual clock that the
// test moves on behind the sleeping indexing thread, and groups with store databases
// filled by the store procedures.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dbserver/db/DatabaseOperations.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/db/testing/PoolTesting.h"
#include "dbserver/search/testing/IndexingServiceTesting.h"
#include "platform/kernel/ManualClock.h"
#include "platform/services/ScriptedServices.h"
#include "platform/testing/WaitBound.h"
#include "sqlclient/IStatement.h"

namespace vesk::testing {

inline Guid indexingGuid(unsigned char kind, unsigned char group, std::uint16_t number) {
  unsigned char bytes[16] = {kind, group};
  bytes[14] = static_cast<unsigned char>(number >> 8);
  bytes[15] = static_cast<unsigned char>(number & 0xFF);
  Guid id;
  id.setData(bytes, 16);
  return id;
}

// A group with one store database, its root and one folder; the messages made in it.
struct StoreGroup {
  explicit StoreGroup(unsigned char number, const ConfigurationTexts& texts = {})
      : profileName(L"Home" + std::to_wstring(number)), holder(named(texts)), number(number) {
    useEngineRoot();
    const HRESULT created = holder.group->createCommonDatabase(DatabaseOperations::kUseTemplate);
    EXPECT_EQ(created, S_OK);
    addStore();
  }

  // One more store (made the current one): its namespace.
  Guid addStore() {
    ++stores;
    storeId = indexingGuid(0x51, number, stores);
    rootId = indexingGuid(0x52, number, stores);
    folderId = indexingGuid(0x5F, number, stores);
    std::int64_t version = 0;
    ULONG storeNumber = 0;
    EXPECT_EQ(holder.group->createStoreDatabase(storeId, rootId, 0, L"owner@example.com",
                                                DatabaseOperations::kUseTemplate, version, storeNumber, namespaceId),
              S_OK);
    DbTransaction transaction(connection());
    std::int64_t folderVersion = 0;
    EXPECT_EQ(transaction.dbProc_create_folder(folderId, rootId, L"Inbox", 1, false, folderVersion), 0);
    transaction.commit();
    return namespaceId;
  }

  boost::shared_ptr<DbConnection> connection() { return holder.group->getDbConnection(storeId, false, true); }
  std::string table() const { return FTSIndexingServiceImpl::getIndexTableName(namespaceId); }

  // `count` new saved messages; their ids.
  std::vector<Guid> addMessages(std::uint16_t count) {
    std::vector<Guid> added;
    DbTransaction transaction(connection());
    for (std::uint16_t i = 0; i < count; ++i) {
      const Guid id = indexingGuid(0x4D, number, ++made);
      const std::int64_t version = transaction.dbProc_create_shadow_message(id, folderId, otMessage);
      transaction.dbProc_save_new_message(version, folderId);
      messages.push_back(id);
      versions[id] = version;
      added.push_back(id);
    }
    transaction.commit();
    return added;
  }

  // A new version of a saved message; the version it had.
  std::int64_t resave(const Guid& id) {
    DbTransaction transaction(connection());
    const std::int64_t old = versions.at(id);
    const std::int64_t shadow = transaction.dbProc_copy_to_shadow_object(old);
    bool hasFlags = false, modified = false;
    transaction.dbProc_save_existing_message(id, shadow, old, false, hasFlags, modified);
    transaction.commit();
    versions[id] = currentVersion(id);
    return old;
  }

  void remove(const Guid& id) {
    DbTransaction transaction(connection());
    transaction.dbProc_delete_single_message(versions.at(id));
    transaction.commit();
    versions.erase(id);
    std::erase(messages, id);
  }

  void softDelete(const Guid& id) {
    DbTransaction transaction(connection());
    const SqlClient::IStatementPtr statement =
        transaction.prepare("UPDATE OBJECT SET softdeleted = 'T' WHERE object_version = ?");
    statement->Set(1, versions.at(id));
    statement->Execute();
    transaction.commit();
  }

  std::int64_t currentVersion(const Guid& id) {
    DbTransaction transaction(connection());
    std::int64_t version = 0;
    transaction.dbProc_get_object_visible_version(id, version);
    transaction.commit();
    return version;
  }

  // Each group its own profile (and so its own databases) unless the test names one.
  ConfigurationTexts named(ConfigurationTexts texts) const {
    if (std::wstring(texts.profileName) == L"Home") texts.profileName = profileName.c_str();
    return texts;
  }

  std::wstring profileName;
  StatusGroup holder;
  unsigned char number;
  std::uint16_t stores = 0;
  std::uint16_t made = 0;
  Guid storeId, rootId, folderId, namespaceId;
  std::vector<Guid> messages;
  std::map<Guid, std::int64_t> versions;
};

class IndexingLoopFixture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kStartMs = 1'000'000'000;

  IndexingLoopFixture()
      : logger(boost::make_shared<AllLinesLogger>()),
        clock(std::make_shared<vesk::kernel::ManualClock>(kStartMs)),
        clockOverride_(clock),
        services_(script(daemon)) {}

  void TearDown() override {
    if (service) service->stop();
  }

  static services::ServiceScript script(const vesk::searchd::testing::SearchDaemon& daemon) {
    services::ServiceScript made;
    made.states = {{SERVICE_RUNNING}};
    made.processId = static_cast<DWORD>(daemon.pid());
    return made;
  }

  StoreGroup& makeStore(unsigned char number, const ConfigurationTexts& texts = {}) {
    return *stores_.emplace_back(std::make_unique<StoreGroup>(number, texts));
  }

  void startService(std::initializer_list<StoreGroup*> groups) {
    service = FTSIndexingServiceImpl::create(logger);
    for (StoreGroup* group : groups) service->addConnectionGroup(group->holder.group, logger);
  }

  // Moves the clock on behind the sleeping thread until `done` holds. Each step of the
  // thread, from one sleep to the next, may take the wait bound of real time, and long
  // work (paging thousands of messages) three times that in all.
  template <class Done>
  bool drive(Done done) {
    using std::chrono::steady_clock;
    const auto overall = steady_clock::now() + 3 * vesk::testing::kWaitBound;
    auto step = steady_clock::now() + vesk::testing::kWaitBound;
    while (!done()) {
      const auto now = steady_clock::now();
      if (now > step || now > overall) return false;
      if (clock->advanceToNextDeadline(std::chrono::milliseconds(5))) step = now + vesk::testing::kWaitBound;
    }
    return true;
  }

  bool logged(const std::string& text) { return logger->has(text); }
  std::string indexedLine(ULONG count, const Guid& space) {
    return "[FTS] Indexed " + std::to_string(count) + " items in the namespace " + space.toString();
  }
  std::size_t countLines(const std::string& text) {
    std::size_t count = 0;
    for (const AllLinesLogger::Line& line : logger->lines()) count += line.text == text ? 1 : 0;
    return count;
  }
  bool lineStartsWith(const std::string& prefix) {
    for (const AllLinesLogger::Line& line : logger->lines())
      if (line.text.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // object id -> document ids of the index table.
  std::map<std::string, std::vector<std::int64_t>> indexRows(const std::string& table) {
    std::map<std::string, std::vector<std::int64_t>> found;
    for (const auto& row : this->rows("SELECT id, object_id FROM " + table + " LIMIT 100000 OPTION max_matches=100000"))
      found[row.at(1)].push_back(std::stoll(row.at(0)));
    return found;
  }
  std::int64_t storedPosition(const std::string& table) {
    const auto found = rows("SELECT last_indexed_time FROM index_status WHERE index_name='" + table + "'");
    return found.empty() ? -1 : std::stoll(found.at(0).at(0));
  }
  std::vector<std::vector<std::string>> rows(const std::string& query) {
    if (!db_) db_ = daemon.open();
    return vesk::searchd::testing::queryRows(db_.get(), query);
  }

  // Every visible message of the store has exactly one row, with its current version.
  void expectOneRowEach(StoreGroup& store, const std::set<Guid>& without = {}) {
    const auto found = indexRows(store.table());
    std::size_t expected = 0;
    for (const Guid& id : store.messages) {
      const auto row = found.find(id.toPlainString());
      if (without.count(id) != 0) {
        EXPECT_EQ(row, found.end()) << id.toString();
        continue;
      }
      ++expected;
      ASSERT_NE(row, found.end()) << id.toString();
      EXPECT_EQ(row->second, std::vector<std::int64_t>{store.versions.at(id)}) << id.toString();
    }
    EXPECT_EQ(found.size(), expected);
  }

  vesk::searchd::testing::SearchDaemon daemon;
  boost::shared_ptr<AllLinesLogger> logger;
  std::shared_ptr<vesk::kernel::ManualClock> clock;

 private:
  vesk::kernel::ClockOverride clockOverride_;
  services::ScriptedServicesScope services_;
  vesk::searchd::testing::MysqlHandle db_;
  std::vector<std::unique_ptr<StoreGroup>> stores_;

 protected:
  boost::shared_ptr<FTSIndexingServiceImpl> service;
};

}  // namespace vesk::testing
