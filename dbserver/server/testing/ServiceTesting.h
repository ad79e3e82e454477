#pragma once
// Test support of the connection group's background services: a group of the profile
// "Home" (MAPI profile "Outlook", service 1) over real databases from the carried
// images, made by a factory that starts the real services and hands out a scripted
// synchronizator, a recording indexing service, and store contents written through
// the store procedures.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comsupport/EntryId.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/testing/GroupTesting.h"
#include "dbserver/db/testing/SchemaDatabases.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/server/DbBodyEvictionService.h"
#include "dbserver/server/DbCleanupService.h"
#include "platform/syncengine/ISynchronizator.h"
#include "platform/testing/WaitBound.h"
#include "sqlclient/testing/EngineForTests.h"

namespace vesk::testing {

// One queued object request the synchronizator was given.
struct QueuedRequest {
  Guid objectId;
  Guid storeId;
  LONG flags = 0;
  LONG priority = 0;
  int value = 0;
};

// A synchronizator that records its object requests and answers them from a script
// (S_OK once the script is used up). Every other method answers E_NOTIMPL.
class ScriptedSynchronizator : public ComObjectRoot, public SyncEngine::ISynchronizator {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<ScriptedSynchronizator, SyncEngine::ISynchronizator>()};
  }

  void script(std::vector<HRESULT> answers) {
    const std::lock_guard guard(mutex_);
    answers_.assign(answers.begin(), answers.end());
  }
  std::vector<QueuedRequest> requests() const {
    const std::lock_guard guard(mutex_);
    return requests_;
  }
  void clear() {
    const std::lock_guard guard(mutex_);
    requests_.clear();
  }

  HRESULT queueObjectRequestEx(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags,
                               _QueueRequestPriority priority, int value) override {
    const std::lock_guard guard(mutex_);
    requests_.push_back({objectId, storeId, flags, priority, value});
    if (answers_.empty()) return S_OK;
    const HRESULT answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

  HRESULT actionA() override { return E_NOTIMPL; }
  HRESULT actionB() override { return E_NOTIMPL; }
  HRESULT setConfiguration(_ServerConfiguration*, int) override { return E_NOTIMPL; }
  HRESULT actionC() override { return E_NOTIMPL; }
  HRESULT actionD() override { return E_NOTIMPL; }
  HRESULT stop() override { return E_NOTIMPL; }
  HRESULT getConnectionInfo(_ConnectionInfo**) override { return E_NOTIMPL; }
  HRESULT queueObjectRequest(GUID, GUID, _SynchronizatorCallFlags, _QueueRequestPriority) override { return E_NOTIMPL; }
  HRESULT queueObjectInvoke(GUID, GUID, _SynchronizatorCallFlags, _InvokeReason, _QueueRequestPriority) override {
    return E_NOTIMPL;
  }
  HRESULT queueIdRequest(GUID, _SynchronizatorCallFlags, _QueueRequestPriority) override { return E_NOTIMPL; }
  HRESULT queueRequestA(_SynchronizatorCallFlags, _QueueRequestPriority) override { return E_NOTIMPL; }
  HRESULT queueRequestB(_SynchronizatorCallFlags, _QueueRequestPriority) override { return E_NOTIMPL; }
  HRESULT submitStream(IStream*, wchar_t*, wchar_t*, ULONG) override { return E_NOTIMPL; }
  HRESULT queueNumberedRequest(ULONG, _QueueRequestPriority) override { return E_NOTIMPL; }
  HRESULT getSharingList(_SynchronizatorCallFlags, _SharingList**) override { return E_NOTIMPL; }
  HRESULT setSharingList(_SynchronizatorCallFlags, _SharingList*) override { return E_NOTIMPL; }
  HRESULT getServerInfo(_SynchronizatorCallFlags, const wchar_t*, ULONG, ULONG, _ServerInfo**) override {
    return E_NOTIMPL;
  }
  HRESULT setFlagValues(_SynchronizatorCallFlags, int, int, int) override { return E_NOTIMPL; }
  HRESULT applyFlags(_SynchronizatorCallFlags) override { return E_NOTIMPL; }
  HRESULT getLastError(long, _DbError**) override { return E_NOTIMPL; }
  HRESULT getLog(ILog**) override { return E_NOTIMPL; }
  HRESULT attachObject(IUnknown*, GUID) override { return E_NOTIMPL; }
  HRESULT actionE() override { return E_NOTIMPL; }
  HRESULT queryIdsForText(const wchar_t*, ULONG, GUID*, _HResultArray**) override { return E_NOTIMPL; }
  HRESULT setFlagNumber(_SynchronizatorCallFlags, ULONG, int) override { return E_NOTIMPL; }
  HRESULT passText(const wchar_t*) override { return E_NOTIMPL; }
  HRESULT actionF() override { return E_NOTIMPL; }
  HRESULT exchangeStrings(const wchar_t*, const char*, ULONG, const char**, ULONG*, char***, ULONG**) override {
    return E_NOTIMPL;
  }
  HRESULT exchangeStringsEx(const wchar_t*, ULONG, const char**, ULONG*, ULONG*, ULONG**, char***, ULONG**) override {
    return E_NOTIMPL;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<HRESULT> answers_;          // guarded by mutex_
  std::vector<QueuedRequest> requests_;  // guarded by mutex_
};

// The recording factory with the real services (when asked) and the scripted
// synchronizator.
class ServiceGroupFactory : public RecordingGroupFactory {
 public:
  bool realServices = false;
  ComPtr<ComObject<ScriptedSynchronizator>> synchronizator;

  boost::shared_ptr<IDbCleanupService> createCleanupService(const boost::shared_ptr<ConnectionGroup>& group) override {
    if (!realServices) return RecordingGroupFactory::createCleanupService(group);
    return DbCleanupServiceCreator::create(group);
  }
  boost::shared_ptr<IDbBodyEvictionService> createBodyEvictionService(
      const boost::shared_ptr<ConnectionGroup>& group) override {
    if (!realServices) return RecordingGroupFactory::createBodyEvictionService(group);
    return DbBodyEvictionServiceCreator::create(group);
  }
  HRESULT createSynchronizator(IUnknown*, ULONG, IUnknown** out) override {
    if (!synchronizator) ComObject<ScriptedSynchronizator>::create(synchronizator);
    return synchronizator->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
  }
};

// Indexing that records the removed-object events.
class RemovalRecordingIndexing final : public FTSIndexingService {
 public:
  void stop() override {}
  void addConnectionGroup(const boost::shared_ptr<ConnectionGroup>&, const boost::shared_ptr<ILogger>&) override {}
  int requestReindex(bool) override { return 0; }
  void addRemovedObjectsEvent(const Guid& namespaceId, ULONG count) override {
    const std::lock_guard guard(mutex_);
    removed_.emplace_back(namespaceId, count);
  }
  bool isIndexingDisabled() override { return false; }
  void addTask(const FTSIndexingTask&) override {}

  std::vector<std::pair<Guid, ULONG>> removed() {
    const std::lock_guard guard(mutex_);
    return removed_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<Guid, ULONG>> removed_;  // guarded by mutex_
};

// The application server the synchronizator's hard connection is made through.
VESK_DEFINE_IID(IID_ITestServiceAppServer, 0x3C0A9E51, 0x6B2D, 0x4E7F, 0x8A, 0x11, 0x5D, 0x2B, 0x7C, 0x90, 0x1E, 0x44);
struct ITestServiceAppServer : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_ITestServiceAppServer; }

 protected:
  ~ITestServiceAppServer() = default;
};
class TestServiceAppServer : public ComObjectRoot, public ITestServiceAppServer {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<TestServiceAppServer, ITestServiceAppServer>()};
  }
};

// Runs the action on a thread of its own; whether it ended within the limit. The thread
// is left to finish on its own, so that a failing test does not hang: the action must
// hold what it uses.
inline bool endsWithin(std::function<void()> action, std::chrono::milliseconds limit = vesk::testing::kWaitBound) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([action = std::move(action), done] {
    action();
    done->set_value();
  }).detach();
  return ended.wait_for(limit) == std::future_status::ready;
}

inline constexpr const wchar_t* kMapiProfile = L"Outlook";
inline constexpr ULONG kService = 1;

// The GUID with the kind in its first byte and the number in its last two.
inline Guid serviceGuid(unsigned char kind, unsigned number) {
  unsigned char bytes[16] = {};
  bytes[0] = kind;
  bytes[14] = static_cast<unsigned char>(number >> 8);
  bytes[15] = static_cast<unsigned char>(number);
  Guid id;
  id.setData(bytes, 16);
  return id;
}

class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture()
      : factory_(boost::make_shared<ServiceGroupFactory>()),
        indexing_(boost::make_shared<RemovalRecordingIndexing>()),
        configuration_(makeConfiguration()) {
    useEngineRoot();
    seed::createKey(HKEY_CURRENT_USER, VeskRegistryUtils::getProfileKeyPath(kMapiProfile));
    setOnline(false);
    VeskRegistryUtils::setDwordProp(kMapiProfile, 0, DbBodyEvictionService::kKeepCountTag,
                                    DbBodyEvictionService::kDefaultKeepCount);
    VeskRegistryUtils::setDwordProp(kMapiProfile, kService, DbBodyEvictionService::kFreedBytesTag, 0);
    createCommonLog(commonLog_);
    group_ = ConnectionGroup::create(configuration_.record(), L"Home", commonLog_, indexing_, factory_);
    factory_->appServerGroup = group_;
    EXPECT_EQ(group_->createCommonDatabase(DatabaseOperations::kUseTemplate), S_OK);
  }
  ~ServiceFixture() override {
    while (group_->getClientCount(0) > 0) group_->close(0);
  }

  static void setOnline(bool online) {
    VeskRegistryUtils::setDwordProp(kMapiProfile, 0, DbBodyEvictionService::kOnlineModeTag, online ? 1 : 0);
  }
  static DWORD freedBytes() {
    DWORD value = 0;
    VeskRegistryUtils::getDwordProp(kMapiProfile, kService, DbBodyEvictionService::kFreedBytesTag, value);
    return value;
  }

  // A new store database; its root folder is root(number).
  Guid addStore(unsigned number) {
    const Guid store = serviceGuid(0x51, number);
    std::int64_t version = 0;
    ULONG storeNumber = 0;
    Guid namespaceGuid;
    EXPECT_EQ(group_->createStoreDatabase(store, root(number), 0, L"owner@example.com",
                                          DatabaseOperations::kUseTemplate, version, storeNumber, namespaceGuid),
              S_OK);
    return store;
  }
  static Guid root(unsigned number) { return serviceGuid(0x52, number); }
  boost::shared_ptr<DbConnection> connection(const Guid& store) { return group_->getDbConnection(store, false, true); }

  // A folder of the container class below the parent; its version.
  static std::int64_t addFolder(DbTransaction& transaction, const Guid& folder, const Guid& parent,
                                const std::string& containerClass) {
    std::int64_t version = 0;
    EXPECT_EQ(transaction.dbProc_create_folder(folder, parent, L"Folder " + folder.toWString(), 1, false, version), 0);
    writeString(transaction, version, 0x3613, containerClass);
    return version;
  }
  // A saved message of the class in the folder; its version.
  static std::int64_t addMessage(DbTransaction& transaction, const Guid& id, const Guid& folder,
                                 const std::string& messageClass = "IPM.Note") {
    const std::int64_t version = transaction.dbProc_create_shadow_message(id, folder, otMessage);
    transaction.dbProc_save_new_message(version, folder);
    writeString(transaction, version, 0x001A, messageClass);
    return version;
  }
  // The message's visible version, 0 when it has none.
  static std::int64_t visibleVersion(DbTransaction& transaction, const Guid& id) {
    const auto found = sqlClientUtils::bindAndExecute(
        transaction.prepare("select object_version from object_visible_view where id = ?"), id);
    std::int64_t version = 0;
    if (found->Fetch()) found->Get("object_version", version);
    return version;
  }
  // The number of rows of a query with one GUID argument.
  static std::int64_t count(DbTransaction& transaction, const std::string& sql, const Guid& id) {
    const auto found = sqlClientUtils::bindAndExecute(transaction.prepare(sql), id);
    std::int64_t rows = 0;
    if (found->Fetch()) found->Get(1, rows);
    return rows;
  }
  static std::int64_t count(DbTransaction& transaction, const std::string& sql) {
    const auto found = transaction.prepare(sql);
    found->Execute();
    std::int64_t rows = 0;
    if (found->Fetch()) found->Get(1, rows);
    return rows;
  }

  // A soft client in the group and the synchronizator made for it.
  ScriptedSynchronizator& connectSynchronizator() {
    group_->countClient(0);
    group_->activate();
    ComObject<TestServiceAppServer>::create(appServer_);
    ComPtr<IUnknown> made;
    EXPECT_EQ(group_->getSynchronizator(appServer_->identity(), 0, false, made.put()), S_OK);
    return *factory_->synchronizator;
  }

  boost::shared_ptr<ServiceGroupFactory> factory_;
  boost::shared_ptr<RemovalRecordingIndexing> indexing_;
  ServerConfigurationGuard configuration_;
  boost::shared_ptr<CommonLog> commonLog_;
  boost::shared_ptr<ConnectionGroup> group_;
  ComPtr<ComObject<TestServiceAppServer>> appServer_;
};

}  // namespace vesk::testing
