#pragma once
// Test support for the message-store object and the opening path: a profile served by
// the application server with a soft and a hard connection, the indexing service
// replaced by a recording one, a store made through the hard connection, objects written
// into it by the store procedures in the synchronizator's role, and a recording maker of
// test objects for the kinds whose classes come later.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/testing/DbMapiPropsDefaults.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/FTSIndexingService.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/db/testing/RecordingIndexingService.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/objects/IDbFolder.h"
#include "dbserver/objects/IDbMsgStore.h"
#include "dbserver/objects/ObjectMakers.h"
#include "dbserver/server/CAppConnection.h"
#include "dbserver/server/testing/AppServerTesting.h"
#include "platform/com/ComObject.h"
#include "platform/mapi/MapiConstants.h"

namespace vesk::testing {

// What a recording maker was asked to make.
struct MadeObject {
  Guid id;
  _ObjectType type = otUnknown;
  bool readOnly = false;
  bool headersOnly = false;
  bool carriesGuard = false;
};

// An object of a kind whose class comes later: it knows its id and type and answers
// isReadOnly as made (or S_OK when the maker's script says so).
class TestObject : public ComObjectRoot, public DbMapiPropsDefaults {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<TestObject, IDbMapiProps>()}; }
  HRESULT getId(GUID* id) override {
    *id = made.id;
    return S_OK;
  }
  HRESULT getType(_ObjectType* type) override {
    *type = made.type;
    return S_OK;
  }
  HRESULT isReadOnly() override { return made.readOnly || reportsReadOnly ? S_OK : S_FALSE; }
  // Every asked property is missing.
  HRESULT getProps(SPropTagArray* tags, _SPropValueArray** values) override {
    if (tags == nullptr || values == nullptr) return E_INVALIDARG;
    const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
    InternalMapiAlloc::allocSPropValueArray(values, tags->cValues, alloc);
    for (ULONG i = 0; i < tags->cValues; ++i) {
      (*values)->props[i].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tags->aulPropTag[i]));
      (*values)->props[i].Value.err = MAPI_E_NOT_FOUND;
    }
    return S_OK;
  }

  MadeObject made;
  bool reportsReadOnly = false;
};

class RecordingMaker {
 public:
  // The maker to register; every object it makes reports read-only when readOnlyAlways.
  ObjectMaker maker() {
    return [this](const ObjectMakeRequest& request) {
      ComPtr<ComObject<TestObject>> object;
      EXPECT_EQ(ComObject<TestObject>::create(object), S_OK);
      object->made = {request.row.object.id, request.row.objectType, request.readOnly, request.row.headersOnly,
                      static_cast<bool>(request.row.callerData)};
      object->reportsReadOnly = readOnlyAlways;
      const std::lock_guard guard(mutex_);
      made_.push_back(object->made);
      return ComPtr<IDbMapiProps>(static_cast<IDbMapiProps*>(object.get()));
    };
  }
  std::vector<MadeObject> made() {
    const std::lock_guard guard(mutex_);
    return made_;
  }
  bool readOnlyAlways = false;

 private:
  std::mutex mutex_;
  std::vector<MadeObject> made_;  // guarded by mutex_
};

class StoreConnectionFixture : public AppServerFixture {
 protected:
  void SetUp() override {
    indexing = boost::make_shared<RecordingIndexingService>();
    previousCreator_ =
        FTSIndexingService::installCreator([this](const auto& logger) { return makeIndexingService(logger); });
    AppServerFixture::SetUp();
    ASSERT_EQ(create({}, soft, CAppConnection::kCreateCommonDatabase), S_OK);
    ASSERT_EQ(connect({}, hard, 0, connectionHard), S_OK);
    group = global_->findConnectionGroup(L"Home", 1);
    ASSERT_TRUE(group);
    GUID storeGuid = storeId;
    GUID rootGuid = rootId;
    ASSERT_EQ(hard->createStore(&storeGuid, &rootGuid, _StoreTypes{}, L"owner@example.com", 0, store.put()), S_OK);
  }
  void TearDown() override {
    store.reset();
    soft.reset();
    hard.reset();
    group.reset();
    AppServerFixture::TearDown();
    FTSIndexingService::installCreator(previousCreator_);
  }

  // The indexing service the application server gives its groups: the recording one
  // unless a fixture runs a real service.
  virtual boost::shared_ptr<FTSIndexingService> makeIndexingService(const boost::shared_ptr<ILogger>&) {
    return indexing;
  }

  // A transaction on the store in the synchronizator's role.
  boost::shared_ptr<DbTransaction> storeTransaction() {
    return boost::make_shared<DbTransaction>(group->getDbConnection(storeId, false, true));
  }
  // A folder below the root.
  void makeFolder(const Guid& id, const std::string& name) {
    const auto transaction = storeTransaction();
    transaction->execProc("create_folder", id, rootId, name, std::int32_t{1}, false);
    transaction->commit();
  }
  // A saved message in the folder, with a SID when one is given; its version.
  std::int64_t makeMessage(const Guid& id, const Guid& folder, const std::string& sid = std::string(),
                           const std::function<void(DbTransaction&, std::int64_t)>& more = {}) {
    const auto transaction = storeTransaction();
    std::int64_t version = 0;
    sqlClientUtils::getNotNull(transaction->execProc("create_shadow_message", id, folder, std::string("me")),
                               "new_object_version", version, E_FAIL);
    if (!sid.empty()) transaction->executeProcedure("create_sid_property", version, sid);
    if (more) more(*transaction, version);
    transaction->execProc("save_new_message", version, folder);
    transaction->commit();
    return version;
  }
  // A soft deletion, as a client's.
  void softDelete(const Guid& id) {
    const auto transaction = storeTransaction();
    transaction->execProc("delete_visible_object", id, true, sqlClientUtils::NullParam{});
    transaction->commit();
  }

  Guid storeId = testGuid(0x51);
  Guid rootId = testGuid(0x52);
  boost::shared_ptr<RecordingIndexingService> indexing;
  ComPtr<IAppConnection> soft;
  ComPtr<IAppConnection> hard;
  boost::shared_ptr<ConnectionGroup> group;
  ComPtr<IDbMsgStore> store;

 private:
  FTSIndexingService::Creator previousCreator_;
};

}  // namespace vesk::testing
