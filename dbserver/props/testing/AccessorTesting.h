#pragma once
// Test support for the database accessor and the property objects: a client connection
// double over a real connection group, a recording indexing service, and a fixture with
// a profile whose common and store databases come from the carried images, holding one
// store with its root folder and one folder below it.

#include <gtest/gtest.h>

#include <array>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/DbError.h"
#include "common/HResultException.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/testing/GroupTesting.h"
#include "dbserver/db/testing/RecordingIndexingService.h"
#include "dbserver/props/AppConnectionServices.h"
#include "dbserver/props/DbAccessor.h"
#include "platform/com/ComObject.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"
#include "sqlclient/testing/EngineForTests.h"

namespace vesk::testing {

// A client connection as the property layer sees it: its services over a real group,
// in the client (soft) or the synchronizator's (hard) role. It also answers
// IID_IAppConnection and the connection class, with the same interface. openObject
// answers through the opener a test installs (MAPI_E_NO_SUPPORT without one); getStores
// lists the stores the test set.
class AppConnectionDouble : public ComObjectRoot, public IAppConnectionServices {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<AppConnectionDouble, IAppConnectionServices>(),
                      comInterface<AppConnectionDouble, IAppConnectionServices>(IID_IAppConnection),
                      comInterface<AppConnectionDouble, IAppConnectionServices>(IID_CAppConnection)};
  }

  void bind(boost::shared_ptr<ConnectionGroup> bound, bool isSoft) {
    group = std::move(bound);
    soft = isSoft;
  }

  HRESULT getLog(ILog** out) override { return group->getLog(out); }
  HRESULT getNotificationEngine(IDbNotificationEngine** out) override { return group->getNotificationEngine(out); }
  HRESULT isClientConnection() override { return soft ? S_OK : S_FALSE; }
  HRESULT openObject(const GUID& objectId, const GUID& storeId, ULONG, IDbMapiProps** out) override {
    ++opened;
    return opener ? opener(objectId, storeId, out) : MAPI_E_NO_SUPPORT;
  }
  HRESULT getStores(ULONG, ULONG* count, GUID** listed) override {
    auto* block = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * (stores.size() + 1)));
    if (block == nullptr) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < stores.size(); ++i) block[i] = stores[i];
    *count = static_cast<ULONG>(stores.size());
    *listed = block;
    return S_OK;
  }
  HRESULT getNamedPropsManager(IDbNamedPropsManager**) override { return MAPI_E_NO_SUPPORT; }
  boost::shared_ptr<ConnectionGroup> getConnectionGroup() override { return group; }
  const CLock* getGroupLock() override { return &group->getGroupLock(); }
  boost::shared_ptr<DbConnection> getDbConnection(const Guid& storeId, bool firstUse) override {
    return group->getDbConnection(storeId, soft, firstUse);
  }
  SpecialStoragePtr getSpecialStorage() override { return specialStorage; }
  // No registry of opened messages: messages are not opened through the double.
  HRESULT openMessage(const Guid&, bool, bool, std::shared_ptr<OpenMessageGuard>&) override { return E_NOTIMPL; }
  void countNewMessage() noexcept override {}

  boost::shared_ptr<ConnectionGroup> group;
  bool soft = true;
  SpecialStoragePtr specialStorage;
  std::function<HRESULT(const GUID& objectId, const GUID& storeId, IDbMapiProps** out)> opener;
  int opened = 0;
  std::vector<GUID> stores;
};

// The HRESULT and message of what the action raised; S_OK and empty when nothing.
struct Raised {
  HRESULT hr = S_OK;
  std::string message;
};
inline Raised raisedBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const HResultException& error) {
    return {error.getHResult(), error.what()};
  } catch (const std::exception& error) {
    return {DbUtilities::exceptionToHResult(error), error.what()};
  }
  return {};
}

inline Guid byteGuid(unsigned char kind, unsigned char last) {
  unsigned char bytes[16] = {};
  bytes[0] = kind;
  bytes[15] = last;
  Guid id;
  id.setData(bytes, 16);
  return id;
}

class AccessorFixture : public ::testing::Test {
 protected:
  AccessorFixture()
      : factory(boost::make_shared<RecordingGroupFactory>()),
        configuration(makeConfiguration()),
        indexing(boost::make_shared<RecordingIndexingService>()) {
    createCommonLog(commonLog);
    group = ConnectionGroup::create(configuration.record(), L"Home", commonLog, indexing, factory);
    factory->appServerGroup = group;
  }

  void SetUp() override {
    useEngineRoot();
    const HRESULT created = group->createCommonDatabase(DatabaseOperations::kUseTemplate);
    ASSERT_EQ(created, S_OK) << groupError(created);
    ASSERT_EQ(group->createStoreDatabase(storeId, rootId, 0, L"owner@example.com", DatabaseOperations::kUseTemplate,
                                         storeVersion, storeNumber, namespaceId),
              S_OK);
    DbTransaction transaction(storeConnection(false));
    std::int64_t version = 0;
    ASSERT_EQ(transaction.dbProc_create_folder(folderId, rootId, L"Inbox", 1, false, version), 0);
    transaction.commit();
  }

  void TearDown() override { factory->onNotificationThreadStopped = nullptr; }

  boost::shared_ptr<DbConnection> storeConnection(bool client) { return group->getDbConnection(storeId, client, true); }

  // A client connection double of the role.
  ComPtr<ComObject<AppConnectionDouble>> connection(bool soft) {
    ComPtr<ComObject<AppConnectionDouble>> made;
    EXPECT_EQ(ComObject<AppConnectionDouble>::create(made), S_OK);
    made->bind(group, soft);
    return made;
  }

  // A message (or associated message) made and saved in the folder; its version.
  std::int64_t saveMessage(DbTransaction& transaction, const Guid& id, const Guid& folder,
                           _ObjectType type = otMessage) {
    const std::int64_t version = transaction.dbProc_create_shadow_message(id, folder, type);
    transaction.dbProc_save_new_message(version, folder);
    return version;
  }

  // The text of the last error the group recorded for the HRESULT.
  std::string groupError(HRESULT hr) {
    _DbError* error = nullptr;
    if (group->getErrorReporter().getLastError(hr, &error) != S_OK || error == nullptr) return {};
    std::string text = error->message != nullptr ? utf::utf16ToUtf8(error->message) : std::string();
    freeDbError(error);
    return text;
  }

  // The text of the last error the reporter holds for the HRESULT.
  static std::wstring lastError(DbAccessor& accessor, HRESULT hr) {
    _DbError* error = nullptr;
    if (accessor.getLastError(hr, &error) != S_OK || error == nullptr) return {};
    std::wstring text = error->message != nullptr ? utf::utf16ToWide(error->message) : std::wstring();
    freeDbError(error);
    return text;
  }

  boost::shared_ptr<RecordingGroupFactory> factory;
  ServerConfigurationGuard configuration;
  boost::shared_ptr<RecordingIndexingService> indexing;
  boost::shared_ptr<CommonLog> commonLog;
  boost::shared_ptr<ConnectionGroup> group;

  const Guid storeId = byteGuid(0x51, 1);
  const Guid rootId = byteGuid(0x52, 1);
  const Guid folderId = byteGuid(0x5F, 1);
  std::int64_t storeVersion = 0;
  ULONG storeNumber = 0;
  Guid namespaceId;
};

}  // namespace vesk::testing
