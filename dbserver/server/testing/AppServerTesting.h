#pragma once
// Test support: a published GlobalObject whose groups are made with the application
// server's factory, an application server made through its class object, the stand-ins
// reset, and helpers over the profile folders of the test's data home.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/DataDirs/DataDirectories.h"
#include "dbserver/db/testing/GroupTesting.h"
#include "dbserver/server/AppServerGroupFactory.h"
#include "dbserver/server/CAppServer.h"
#include "dbserver/server/GlobalObject.h"
#include "dbserver/server/testing/ServerTesting.h"
#include "platform/statusui/SyncEventsUIStandIn.h"
#include "platform/syncengine/SyncEngineStandIn.h"
#include "platform/testing/TestDirs.h"
#include "platform/text/Utf.h"
#include "sqlclient/testing/EngineForTests.h"

namespace vesk::testing {

// Gives each test its own GlobalObject and an application server obtained through a class factory,
// as a COM client would get one. SetUp publishes the global object and sets its group factory
// before the server exists, and TearDown undoes this in reverse, withdrawing the published raw
// pointer before the fixture frees the object. Tests open connections through create and connect,
// then look at the results through the profile folder and the collected log text.
class AppServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    useEngineRoot();
    // ~0u sets all 32 bits of both values.
    for (const wchar_t* mask : {L"LogWarning", L"LogDebug"}) setProductDword(mask, ~0u);
    SyncEngine::standIn::reset();
    StatusUi::standIn::reset();
    GlobalObject::publish(global_.get());
    global_->setConnectionGroupFactory(boost::make_shared<AppServerGroupFactory>());
    ComPtr<IClassFactory> classObject;
    // A fatal assertion, because the next line dereferences classObject.
    ASSERT_EQ(CAppServer::createClassObject(classObject), S_OK);
    ASSERT_EQ(classObject->CreateInstance(nullptr, IID_IAppServer, server.putVoid()), S_OK);
  }
  void TearDown() override {
    server.reset();
    global_->shutdown();
    GlobalObject::publish(nullptr);
  }

  // The profile's folder in the data home.
  static std::filesystem::path profileFolder(const wchar_t* profile = L"Home", ULONG service = 1) {
    std::wstring path;
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void; after a
    // failure the path is still converted and returned.
    EXPECT_EQ(getProfileDataDir(path, profile, service, false), S_OK);
    return std::filesystem::path(utf::wideToUtf8(path));
  }

  // Every log file of the test's folders, read whole.
  static std::string logFiles() {
    std::string all;
    // The iteration order is unspecified, so text from different files may be joined in any order.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(testDir())) {
      if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // A fresh stream per file: inserting an empty file's buffer sets failbit, which would block
      // later insertions.
      std::ostringstream bytes;
      bytes << in.rdbuf();
      all += bytes.str();
    }
    return all;
  }

  HRESULT create(const ConfigurationTexts& texts, ComPtr<IAppConnection>& out, ULONG flags = 0,
                 _ConnectionType kind = connectionSoft) {
    // The guard is a named local so that it outlives the call using its record.
    ServerConfigurationGuard configuration = makeConfiguration(texts);
    return server->create(configuration.record(), kind, flags, out.put());
  }
  HRESULT connect(const ConfigurationTexts& texts, ComPtr<IAppConnection>& out, ULONG flags = 0,
                  _ConnectionType kind = connectionSoft) {
    ServerConfigurationGuard configuration = makeConfiguration(texts);
    return server->connect(configuration.record(), kind, flags, out.put());
  }

  std::unique_ptr<GlobalObject> global_ = std::make_unique<GlobalObject>();
  ComPtr<IAppServer> server;
};

}  // namespace vesk::testing
