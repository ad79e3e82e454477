#pragma once
// Benchmark support: a profile served by the application server in a test directory of
// its own, with a client (soft) and a synchronizator (hard) connection, one store made
// through the hard connection and the profile's connection group, its indexing service
// a recording one. Folders are made below the store's root with the store procedure and
// opened on the client connection.

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/ServerConfiguration.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/FTSIndexingService.h"
#include "dbserver/db/testing/GroupTesting.h"
#include "dbserver/db/testing/RecordingIndexingService.h"
#include "dbserver/objects/IDbFolder.h"
#include "dbserver/objects/IDbMessage.h"
#include "dbserver/objects/IDbMsgStore.h"
#include "dbserver/objects/ObjectMakers.h"
#include "dbserver/server/AppServerGroupFactory.h"
#include "dbserver/server/CAppConnection.h"
#include "dbserver/server/CAppServer.h"
#include "dbserver/server/GlobalObject.h"
#include "platform/com/Apartment.h"
#include "platform/testing/TestDirs.h"
#include "sqlclient/testing/EngineForTests.h"

namespace vesk::testing {

// Raises std::runtime_error naming what failed.
inline void benchCheck(HRESULT hr, const char* what) {
  if (FAILED(hr)) throw std::runtime_error(std::string(what) + " failed");
}

class ServedStore {
 public:
  // prepare runs in the test directory before the server is made (registry settings,
  // registrations the server's objects need).
  explicit ServedStore(const char* name, const std::function<void()>& prepare = {}) {
    enterTestDir("bench", name);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    useEngineRoot();
    // The connections open their folders and messages through the makers, as the backend does.
    ObjectMakers::installAll();
    if (prepare) prepare();
    previousCreator_ = FTSIndexingService::installCreator([this](const auto&) { return indexing; });
    GlobalObject::publish(&global);
    global.setConnectionGroupFactory(boost::make_shared<AppServerGroupFactory>());
    ComPtr<IClassFactory> classObject;
    CAppServer::createClassObject(classObject);
    classObject->CreateInstance(nullptr, IID_IAppServer, server.putVoid());
    ServerConfigurationGuard configuration = makeConfiguration();
    benchCheck(
        server->create(configuration.record(), connectionSoft, CAppConnection::kCreateCommonDatabase, soft.put()),
        "create");
    benchCheck(server->connect(configuration.record(), connectionHard, 0, hard.put()), "connect");
    GUID store = storeId;
    GUID root = rootId;
    ComPtr<IDbMsgStore> storeObject;
    benchCheck(hard->createStore(&store, &root, _StoreTypes{}, L"owner@example.com", 0, storeObject.put()),
               "createStore");
    group = global.findConnectionGroup(L"Home", 1);
  }
  ~ServedStore() {
    soft.reset();
    hard.reset();
    group.reset();
    server.reset();
    global.shutdown();
    GlobalObject::publish(nullptr);
    FTSIndexingService::installCreator(previousCreator_);
    leaveTestDir(false);
  }
  ServedStore(const ServedStore&) = delete;
  ServedStore& operator=(const ServedStore&) = delete;

  // A write transaction of the synchronizator's role on the store.
  DbTransaction writeTransaction() { return DbTransaction(group->getDbConnection(storeId, false, true)); }

  // A folder of messages below the root, committed.
  void createFolder(const Guid& id, const std::string& name) {
    DbTransaction transaction = writeTransaction();
    transaction.execProc("create_folder", id, rootId, name, std::int32_t{1}, false);
    transaction.commit();
  }

  // The folder opened on the client connection.
  ComPtr<IDbFolder> openFolder(const Guid& id) {
    ComPtr<IDbFolder> folder;
    benchCheck(soft->openFolder(id, storeId, 0x1, folder.put()), "openFolder");
    return folder;
  }

  // A new message of the folder with the values, saved; false when a step failed.
  static bool saveMessage(IDbFolder& folder, _SPropValueArray& values) {
    ComPtr<IDbMessage> message;
    SPropProblemArray* problems = nullptr;
    return folder.createMessage(nullptr, 0, 0x1, message.put()) == S_OK &&
           message->setProps(&values, &problems) == S_OK && problems == nullptr && message->saveChanges(0) == S_OK;
  }

  Guid storeId = Guid::create();
  Guid rootId = Guid::create();
  boost::shared_ptr<RecordingIndexingService> indexing = boost::make_shared<RecordingIndexingService>();
  GlobalObject global;
  ComPtr<IAppServer> server;
  ComPtr<IAppConnection> soft;
  ComPtr<IAppConnection> hard;
  boost::shared_ptr<ConnectionGroup> group;

 private:
  FTSIndexingService::Creator previousCreator_;
};

}  // namespace vesk::testing
