// The application server over real profiles: the carried images in the test's data home,
// groups made by the server's own factory, every call from the test's (foreign) thread.

#include "dbserver/server/CAppServer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "comsupport/ClientWatcher.h"
#include "comsupport/testing/TrackedObject.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/testing/SchemaDatabases.h"
#include "dbserver/props/DbCacheSettings.h"
#include "dbserver/server/testing/AppServerTesting.h"
#include "platform/com/Remoting.h"
#include "platform/hresults.h"
#include "platform/kernel/Process.h"
#include "platform/winerror.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vesk::testing::ConfigurationTexts;
using vesk::testing::makeConfiguration;

class AppServerTest : public vesk::testing::AppServerFixture {};

TEST_F(AppServerTest, CreateMakesTheCacheAndClientsConnectToIt) {
  ComPtr<IAppConnection> first;
  ASSERT_EQ(create({}, first), S_OK);
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::exists(profileFolder() / "base.fdb"));
  EXPECT_EQ(first->isSoftConnection(), S_OK);

  ComPtr<IAppConnection> second;
  EXPECT_EQ(connect({}, second), S_OK);
  // Another password: the running group keeps its configuration, the client is warned.
  ComPtr<IAppConnection> third;
  EXPECT_EQ(connect({.password = L"other"}, third), VESK_W_DIFFERENT_CONFIG_RUNNING);
  ASSERT_TRUE(third);
  EXPECT_NE(logFiles().find("Connecting to profile Home with different configuration"), std::string::npos);
  EXPECT_EQ(logFiles().find("other"), std::string::npos) << "no password in any log";

  // A hard connection counts apart.
  ComPtr<IAppConnection> hard;
  EXPECT_EQ(connect({}, hard, 0, connectionHard), S_OK);
  EXPECT_EQ(hard->isSoftConnection(), S_FALSE);
  const auto group = global_->findConnectionGroup(L"Home", 1);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->getClientCount(0), 3);
  EXPECT_EQ(group->getClientCount(kHardConnection), 1);
}

TEST_F(AppServerTest, CreateOnAnExistingCacheNeedsTheFlagOfValueTwo) {
  {
    ComPtr<IAppConnection> made;
    ASSERT_EQ(create({}, made), S_OK);
  }
  ComPtr<IAppConnection> again;
  EXPECT_EQ(create({}, again), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(again);
  _DbError* error = nullptr;
  ASSERT_EQ(server->getError(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), &error), S_OK);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(utf::utf16ToWide(error->message).find(L"createDatabase failed"), std::wstring::npos);
  freeDbError(error);
  EXPECT_EQ(create({}, again, kExistingCacheAllowed), S_OK);
  EXPECT_TRUE(again);
}

TEST_F(AppServerTest, AppendNeedsALiveGroupOfTheSameType) {
  ServerConfigurationGuard configuration = makeConfiguration();
  ComPtr<IAppConnection> appended;
  EXPECT_EQ(server->append(configuration.record(), connectionSoft, appended.put()), MAPI_E_NOT_INITIALIZED);
  EXPECT_EQ(server->append(configuration.record(), connectionSoft, nullptr), E_POINTER);

  ComPtr<IAppConnection> live;
  ASSERT_EQ(create({}, live), S_OK);
  EXPECT_EQ(server->append(configuration.record(), connectionSoft, appended.put()), S_OK);
  EXPECT_TRUE(appended);

  ServerConfigurationGuard otherType = makeConfiguration({.profileType = 1});
  ComPtr<IAppConnection> refused;
  EXPECT_EQ(server->append(otherType.record(), connectionSoft, refused.put()), E_INVALIDARG);
  EXPECT_EQ(connect({.profileType = 1}, refused), E_INVALIDARG);
  EXPECT_FALSE(refused);
}

TEST_F(AppServerTest, RunningMigrationRefusesConnections) {
  ASSERT_FALSE(global_->testAndSetMigrationRunning(true));
  ComPtr<IAppConnection> connection;
  EXPECT_EQ(connect({}, connection), VESK_E_RUNNING_MIGRATION);
  EXPECT_EQ(create({}, connection), VESK_E_RUNNING_MIGRATION);
  EXPECT_FALSE(connection);
  EXPECT_FALSE(fs::exists(profileFolder() / "base.fdb"));
  EXPECT_TRUE(global_->clearMigrationRunning());
  EXPECT_EQ(create({}, connection), S_OK);
}

TEST_F(AppServerTest, LegacyCacheRequiresMigrationOrGoesWithTheFlagOfValueFour) {
  fs::create_directories(profileFolder());
  std::ofstream(profileFolder() / "store.fdb") << "old";
  IAppConnection* const untouched = reinterpret_cast<IAppConnection*>(0x1234);
  for (const ULONG flags : {0u, kExistingCacheAllowed}) {
    IAppConnection* out = untouched;
    ServerConfigurationGuard configuration = makeConfiguration();
    EXPECT_EQ(server->create(configuration.record(), connectionSoft, flags, &out), VESK_E_REQUIRED_MIGRATION);
    EXPECT_EQ(out, untouched) << "the out pointer stays unwritten";
  }
  EXPECT_TRUE(fs::exists(profileFolder() / "store.fdb"));
  EXPECT_NE(logFiles().find("Profile Home requires migration"), std::string::npos);

  ComPtr<IAppConnection> fresh;
  EXPECT_EQ(create({}, fresh, kRemoveCacheNeedingMigration), S_OK);
  EXPECT_FALSE(fs::exists(profileFolder() / "store.fdb"));
  EXPECT_TRUE(fs::exists(profileFolder() / "base.fdb"));
}

// Marks the profile's common database as one of a release older than migration allows.
void makeCommonDatabaseOld(const fs::path& folder) {
  vesk::testing::SqlSession session((folder / "base.fdb").string(), "CLIENT");
  session.exec("update common_info set version_of_tables = 3");
  session.commit();
}

TEST_F(AppServerTest, OldCommonDatabaseRequiresMigrationAndGoesWithTheFlagOfValueFour) {
  {
    ComPtr<IAppConnection> made;
    ASSERT_EQ(create({}, made), S_OK);
  }
  makeCommonDatabaseOld(profileFolder());
  IAppConnection* const untouched = reinterpret_cast<IAppConnection*>(0x1234);
  IAppConnection* out = untouched;
  ServerConfigurationGuard configuration = makeConfiguration();
  EXPECT_EQ(server->connect(configuration.record(), connectionSoft, 0, &out), VESK_E_REQUIRED_MIGRATION);
  EXPECT_EQ(out, untouched);
  EXPECT_TRUE(fs::exists(profileFolder() / "base.fdb"));

  // With the flag the old cache goes; create then connects a fresh one.
  ComPtr<IAppConnection> fresh;
  EXPECT_EQ(create({}, fresh, kExistingCacheAllowed | kRemoveCacheNeedingMigration), S_OK);
  ASSERT_TRUE(fresh);
  EXPECT_NE(logFiles().find("Profile Home requires migration and migration can't be performed - deleting old "
                            "database files"),
            std::string::npos);
  fresh.reset();
  ComPtr<IAppConnection> again;
  EXPECT_EQ(connect({}, again), S_OK) << "the fresh cache needs no migration";
}

// A server whose removal succeeds without removing anything, so that the migration
// condition stays.
class KeepingAppServer : public CAppServer {
 public:
  int removals = 0;

 protected:
  HRESULT AS_remove(const wchar_t*, ULONG, BOOL) override {
    ++removals;
    return S_OK;
  }
};

TEST_F(AppServerTest, AMigrationConditionThatStaysAfterTheRemovalEndsTheConnectAfterOneReconnect) {
  {
    ComPtr<IAppConnection> made;
    ASSERT_EQ(create({}, made), S_OK);
  }
  makeCommonDatabaseOld(profileFolder());
  ComPtr<ComObject<KeepingAppServer>> keeping;
  ASSERT_EQ(ComObject<KeepingAppServer>::create(keeping), S_OK);
  ServerConfigurationGuard configuration = makeConfiguration();
  ComPtr<IAppConnection> connection;
  EXPECT_EQ(keeping->connect(configuration.record(), connectionSoft, kRemoveCacheNeedingMigration, connection.put()),
            VESK_E_REQUIRED_MIGRATION);
  EXPECT_FALSE(connection);
  EXPECT_EQ(keeping->removals, 1);
}

TEST_F(AppServerTest, RemoveOfAHeldCacheWaitsForTheLastConnection) {
  ComPtr<IAppConnection> connection;
  ASSERT_EQ(create({}, connection), S_OK);
  EXPECT_EQ(server->remove(L"Home", 1, FALSE), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(fs::exists(profileFolder() / "base.fdb"));
  connection.reset();
  EXPECT_FALSE(fs::exists(profileFolder() / "base.fdb"));
}

TEST_F(AppServerTest, RemoveOfAnUnusedProfileDeletesItsFolder) {
  {
    ComPtr<IAppConnection> connection;
    ASSERT_EQ(create({}, connection), S_OK);
  }
  ASSERT_TRUE(fs::exists(profileFolder()));
  EXPECT_EQ(server->remove(L"Home", 1, FALSE), S_OK);
  EXPECT_FALSE(fs::exists(profileFolder()));
  EXPECT_EQ(server->remove(nullptr, 1, FALSE), E_INVALIDARG);
}

TEST_F(AppServerTest, ProfileNamesThatAreNoPlainFolderNameAreRefusedBeforeAnyFileIsTouched) {
  // A file outside the data root that a name climbing out of it would reach.
  const fs::path outside = vesk::testing::testDir() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "base.fdb") << "keep";
  for (const wchar_t* name : {L"..", L".", L"../outside", L"..\\outside", L"a/b", L"/tmp"}) {
    SCOPED_TRACE(utf::wideToUtf8(name));
    EXPECT_EQ(server->remove(name, 1, FALSE), E_INVALIDARG);
    EXPECT_EQ(server->profileIsSynchronized(name, 1, nullptr), E_INVALIDARG);
    ComPtr<IAppConnection> connection;
    EXPECT_EQ(create({.profileName = name}, connection), E_INVALIDARG);
    EXPECT_EQ(connect({.profileName = name}, connection), E_INVALIDARG);
    ServerConfigurationGuard configuration = makeConfiguration({.profileName = name});
    EXPECT_EQ(server->append(configuration.record(), connectionSoft, connection.put()), E_INVALIDARG);
  }
  EXPECT_TRUE(fs::exists(outside / "base.fdb"));
}

TEST_F(AppServerTest, SmallEntryPoints) {
  ULONG processId = 0;
  EXPECT_EQ(server->getProcessId(&processId), S_OK);
  EXPECT_EQ(processId, static_cast<ULONG>(::getpid()));
  EXPECT_EQ(server->getProcessId(nullptr), E_INVALIDARG);
  EXPECT_EQ(server->resetNotificationSwitch(), S_OK);
  EXPECT_EQ(server->reinitializeConnectionPools(), S_OK);
  EXPECT_EQ(server->migrate(nullptr, nullptr, 0, nullptr), E_NOTIMPL);
  EXPECT_EQ(server->beginCompaction(nullptr, nullptr), E_NOTIMPL);

  ComPtr<ILog> log;
  ASSERT_EQ(server->getLog(log.put()), S_OK);
  ILog* shared = nullptr;
  ASSERT_EQ(global_->getLog(&shared), S_OK);
  EXPECT_EQ(log->logMessage(logSeverity::error, 1, 0, u"through the proxy"), S_OK);
  shared->flush();
  EXPECT_NE(logFiles().find("through the proxy"), std::string::npos);
  global_->releaseLog(&shared);

  EXPECT_EQ(server->setCleanupPeriod(1000), S_OK);
  EXPECT_EQ(global_->getCleanupPeriod(), 1000u);
  EXPECT_FALSE(DbCache::isCacheDisabled());
  EXPECT_EQ(server->setCleanupPeriod(0), S_OK);
  EXPECT_TRUE(DbCache::isCacheDisabled());
  DbCache::setCacheDisabled(false);
}

TEST_F(AppServerTest, ProfileIsSynchronizedWithoutStoresAndWithoutCache) {
  ComPtr<IAppConnection> connection;
  ASSERT_EQ(create({}, connection), S_OK);
  EXPECT_EQ(server->profileIsSynchronized(L"Home", 1, nullptr), S_OK);
  GUID leftOut = Guid::create();
  EXPECT_EQ(server->profileIsSynchronized(L"Home", 1, &leftOut), S_OK);
  EXPECT_EQ(server->profileIsSynchronized(L"", 1, nullptr), E_INVALIDARG);
}

// A sleeping child process, killed and reaped at the end of its holder's life.
class Child {
 public:
  Child() {
    char* const argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  DWORD id() const { return static_cast<DWORD>(pid_); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(AppServerTest, AWatchedClientThatEndsDisconnectsItsConnections) {
  ProxyShim<IAppConnection> connectionProxy;
  ProxyShim<IAppServer> serverProxy;
  {
    ComPtr<IAppConnection> connection;
    ASSERT_EQ(create({}, connection), S_OK);
    ASSERT_EQ(connectionProxy.connect(connection.get()), S_OK);
    ASSERT_EQ(serverProxy.connect(server.get()), S_OK);
  }
  Child child;
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, child.id());
  ASSERT_NE(process, nullptr);
  ASSERT_EQ(server->setClientProcessId(child.id(), reinterpret_cast<ULONGLONG>(process), TRUE), S_OK);
  const auto isSoft = [](IAppConnection* connection) { return connection->isSoftConnection(); };
  EXPECT_EQ(connectionProxy.call(isSoft), S_OK);

  child.kill();
  EXPECT_TRUE(vesk::testing::eventually([&] { return connectionProxy.call(isSoft) == RPC_E_DISCONNECTED; }));
  EXPECT_TRUE(vesk::testing::eventually([&] {
    return serverProxy.call([](IAppServer* s) { return s->resetNotificationSwitch(); }) == RPC_E_DISCONNECTED;
  })) << "the server's own watch list had the client too";
  EXPECT_TRUE(vesk::testing::eventually([&] { return !global_->findConnectionGroup(L"Home", 1); }))
      << "the clients' references went with the disconnect";
}

}  // namespace
