// The application server over real profiles: the carried images in the test's data home,
// groups made by the server's own factory, every call from the test's (foreign) thread.

#include "dbserver/server/CAppServer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "comsupport/ClientWatcher.h"
#include "comsupport/testing/TrackedObject.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/DbCacheSettings.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/db/testing/SchemaDatabases.h"
#include "dbserver/db/testing/StoreDatabase.h"
#include "dbserver/server/testing/AppServerTesting.h"
#include "platform/com/Remoting.h"
#include "platform/hresults.h"
#include "platform/kernel/Process.h"
#include "platform/testing/WaitBound.h"
#include "platform/testing/Watchdog.h"
#include "platform/winerror.h"

// Drives the application server from creation of a profile's cache through connecting,
// synchronizing and removal, and checks the answers against files on disk, log text and the client
// counts of connection groups. The lifetime of a ComPtr matters throughout: a held connection
// keeps the profile's group running, while an inner block that ends early leaves the cache on disk
// with no client. Tests about threads and dying clients go through ProxyShim, so that a call can
// still be made, and can fail, after the direct references are gone. Helpers age a common
// database, add stores to a profile or supply a process that can be killed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using vesk::testing::ConfigurationTexts;
using vesk::testing::makeConfiguration;

// Adds nothing of its own; server, global_, create, connect, profileFolder and logFiles come from
// the base fixture.
class AppServerTest : public vesk::testing::AppServerFixture {};

// A sleeping child process, killed and reaped at the end of its holder's life.
class Child {
 public:
  // A constructor can't use ASSERT, which returns on failure, so a failed spawn is recorded with
  // EXPECT and the test goes on.
  Child() {
    // posix_spawn wants an array of non-const char pointers closed by a null pointer, hence the
    // casts. The 60 seconds bound how long the process lingers if the test dies before killing it.
    char* const argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  }
  ~Child() { kill(); }
  // Two holders of one pid would both signal and reap it, and the second could hit a process that
  // has since been given the same number.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Take the id before kill(), which resets pid_ to -1; after that this returns 0xFFFFFFFF.
  DWORD id() const { return static_cast<DWORD>(pid_); }
  // Can be called early by a test and again by the destructor. The guard matters because ::kill
  // with -1 signals every process the caller may signal. waitpid blocks until the child is reaped,
  // so on return the pid no longer names even a zombie.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // A value of zero or below means that there is no child to end.
  pid_t pid_ = -1;
};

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
  // A warning rather than an error: the code differs from S_OK, yet the out pointer is filled, so
  // the client does hold a connection and counts below.
  EXPECT_EQ(connect({.password = L"other"}, third), VESK_W_DIFFERENT_CONFIG_RUNNING);
  ASSERT_TRUE(third);
  EXPECT_NE(logFiles().find("Connecting to profile Home with different configuration"), std::string::npos);
  EXPECT_EQ(logFiles().find("other"), std::string::npos) << "no password in any log";

  // A hard connection counts apart.
  ComPtr<IAppConnection> hard;
  EXPECT_EQ(connect({}, hard, 0, connectionHard), S_OK);
  EXPECT_EQ(hard->isSoftConnection(), S_FALSE);
  // The group is looked up by profile name and type, the same pair that remove and
  // profileIsSynchronized take.
  const auto group = global_->findConnectionGroup(L"Home", 1);
  ASSERT_TRUE(group);
  // first, second and third are soft and still held, which gives 3; hard shows up only under
  // kHardConnection, which gives 1.
  EXPECT_EQ(group->getClientCount(0), 3);
  EXPECT_EQ(group->getClientCount(kHardConnection), 1);
}

TEST_F(AppServerTest, ClientsOnForeignThreadsConnectThroughTheProxyOneAfterAnother) {
  // Held for the whole test so that the group outlives the short connections made by the threads.
  ComPtr<IAppConnection> first;
  ASSERT_EQ(create({}, first), S_OK);
  ProxyShim<IAppServer> proxy;
  ASSERT_EQ(proxy.connect(server.get()), S_OK);
  // A deadlock between the connects would otherwise leave the joins below waiting forever.
  const vesk::testing::Watchdog watchdog("concurrent connects");
  std::vector<std::thread> clients;
  // Sized before any thread starts and never resized, so each thread can write its own slot
  // without a lock. E_FAIL marks a slot whose thread never got an answer.
  std::vector<HRESULT> answers(4, E_FAIL);
  for (std::size_t client = 0; client < answers.size(); ++client) {
    clients.emplace_back([&, client] {
      // Four threads with three rounds each make 12 connects in all.
      for (int round = 0; round < 3; ++round) {
        answers[client] = proxy.call([&](IAppServer* s) {
          ServerConfigurationGuard configuration = makeConfiguration();
          // Declared inside the call so that the connection is also released there, before the
          // next round begins.
          ComPtr<IAppConnection> connection;
          HRESULT hr = s->connect(configuration.record(), connectionSoft, 0, connection.put());
          if (SUCCEEDED(hr)) hr = connection->isSoftConnection();
          return hr;
        });
        // Stops at the first bad answer, which a later successful round would otherwise overwrite.
        if (answers[client] != S_OK) return;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  for (const HRESULT answer : answers) EXPECT_EQ(answer, S_OK);
  EXPECT_EQ(global_->findConnectionGroup(L"Home", 1)->getClientCount(0), 1) << "every other client has left";
}

TEST_F(AppServerTest, CreateOnAnExistingCacheNeedsTheFlagOfValueTwo) {
  {
    // The block drops the connection but leaves the files, so the next create meets an existing
    // cache and no client.
    ComPtr<IAppConnection> made;
    ASSERT_EQ(create({}, made), S_OK);
  }
  ComPtr<IAppConnection> again;
  EXPECT_EQ(create({}, again), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(again);
  _DbError* error = nullptr;
  // The text of a failure is fetched separately, by its HRESULT; the caller owns the returned
  // record and gives it back with freeDbError.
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
  // append only joins a running group: with none for the profile it fails, where create would make
  // the cache.
  EXPECT_EQ(server->append(configuration.record(), connectionSoft, appended.put()), MAPI_E_NOT_INITIALIZED);
  EXPECT_EQ(server->append(configuration.record(), connectionSoft, nullptr), E_POINTER);

  ComPtr<IAppConnection> live;
  ASSERT_EQ(create({}, live), S_OK);
  EXPECT_EQ(server->append(configuration.record(), connectionSoft, appended.put()), S_OK);
  EXPECT_TRUE(appended);

  // Same profile name with another type. Both append and connect refuse it while the group of the
  // first type is alive.
  ServerConfigurationGuard otherType = makeConfiguration({.profileType = 1});
  ComPtr<IAppConnection> refused;
  EXPECT_EQ(server->append(otherType.record(), connectionSoft, refused.put()), E_INVALIDARG);
  EXPECT_EQ(connect({.profileType = 1}, refused), E_INVALIDARG);
  EXPECT_FALSE(refused);
}

TEST_F(AppServerTest, RunningMigrationRefusesConnections) {
  // The answer is the previous state, so false proves that no migration was marked as running
  // before this call set the mark.
  ASSERT_FALSE(global_->testAndSetMigrationRunning(true));
  ComPtr<IAppConnection> connection;
  EXPECT_EQ(connect({}, connection), VESK_E_RUNNING_MIGRATION);
  EXPECT_EQ(create({}, connection), VESK_E_RUNNING_MIGRATION);
  EXPECT_FALSE(connection);
  // The refusal comes before any database is made, so a rejected create leaves nothing that a
  // later create would trip over.
  EXPECT_FALSE(fs::exists(profileFolder() / "base.fdb"));
  EXPECT_TRUE(global_->clearMigrationRunning());
  EXPECT_EQ(create({}, connection), S_OK);
}

TEST_F(AppServerTest, LegacyCacheRequiresMigrationOrGoesWithTheFlagOfValueFour) {
  fs::create_directories(profileFolder());
  // The file isn't a valid database; its presence under this name is enough to make the profile
  // require migration.
  std::ofstream(profileFolder() / "store.fdb") << "old";
  // A recognizable value that is only compared, never dereferenced. A ComPtr would try to release
  // it, hence the raw pointer.
  IAppConnection* const untouched = reinterpret_cast<IAppConnection*>(0x1234);
  // Permission to use an existing cache doesn't extend to one that needs migration, so both flag
  // values get the same refusal.
  for (const ULONG flags : {0u, kExistingCacheAllowed}) {
    IAppConnection* out = untouched;
    ServerConfigurationGuard configuration = makeConfiguration();
    EXPECT_EQ(server->create(configuration.record(), connectionSoft, flags, &out), VESK_E_REQUIRED_MIGRATION);
    EXPECT_EQ(out, untouched) << "the out pointer stays unwritten";
  }
  EXPECT_TRUE(fs::exists(profileFolder() / "store.fdb"));
  EXPECT_NE(logFiles().find("Profile Home requires migration"), std::string::npos);

  ComPtr<IAppConnection> fresh;
  // The flag lets create delete the legacy file and go on to build a new cache in the same call.
  EXPECT_EQ(create({}, fresh, kRemoveCacheNeedingMigration), S_OK);
  EXPECT_FALSE(fs::exists(profileFolder() / "store.fdb"));
  EXPECT_TRUE(fs::exists(profileFolder() / "base.fdb"));
}

// Marks the profile's common database as one of a release older than migration allows.
void makeCommonDatabaseOld(const fs::path& folder) {
  vesk::testing::SqlSession session((folder / "base.fdb").string(), "CLIENT");
  // Only the recorded version changes; the tables keep the layout that the server has just
  // created.
  session.exec("update common_info set version_of_tables = 3");
  session.commit();
}

TEST_F(AppServerTest, OldCommonDatabaseRequiresMigrationAndGoesWithTheFlagOfValueFour) {
  {
    // The connection has to be gone before the version is edited, so that the later connect opens
    // the database anew and reads the changed value.
    ComPtr<IAppConnection> made;
    ASSERT_EQ(create({}, made), S_OK);
  }
  makeCommonDatabaseOld(profileFolder());
  IAppConnection* const untouched = reinterpret_cast<IAppConnection*>(0x1234);
  IAppConnection* out = untouched;
  ServerConfigurationGuard configuration = makeConfiguration();
  // Without the removal flag the old database is reported and left in place, as the file check
  // below confirms.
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
  // Ends the last connection, so the next connect starts from the files instead of joining a
  // running group.
  fresh.reset();
  ComPtr<IAppConnection> again;
  EXPECT_EQ(connect({}, again), S_OK) << "the fresh cache needs no migration";
}

// A server whose removal succeeds without removing anything, so that the migration
// condition stays.
class KeepingAppServer : public CAppServer {
 public:
  // Counts how often a connect tried to get rid of the cache.
  int removals = 0;

 protected:
  // Reports success without touching a file, which makes the caller believe that the cache is gone
  // and try again.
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
  // The path is: connect finds the old version, calls AS_remove once, reconnects, finds the same
  // version and gives up. Without a limit on reconnects, the unchanged database would keep this
  // going forever.
  EXPECT_EQ(keeping->connect(configuration.record(), connectionSoft, kRemoveCacheNeedingMigration, connection.put()),
            VESK_E_REQUIRED_MIGRATION);
  EXPECT_FALSE(connection);
  EXPECT_EQ(keeping->removals, 1);
}

TEST_F(AppServerTest, RemoveOfAHeldCacheWaitsForTheLastConnection) {
  ComPtr<IAppConnection> connection;
  ASSERT_EQ(create({}, connection), S_OK);
  // The refusal isn't the end of the request: the files stay while the connection is held, and its
  // release below deletes them without a second remove.
  EXPECT_EQ(server->remove(L"Home", 1, FALSE), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(fs::exists(profileFolder() / "base.fdb"));
  connection.reset();
  EXPECT_FALSE(fs::exists(profileFolder() / "base.fdb"));
}

TEST_F(AppServerTest, RemoveOfAnUnusedProfileDeletesItsFolder) {
  {
    ComPtr<IAppConnection> connection;
    // Once this connection has been released, remove finds no user and can delete the whole folder
    // at once.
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
  // The content doesn't matter; the file shows whether remove followed a name such as "../outside"
  // out of the data root.
  std::ofstream(outside / "base.fdb") << "keep";
  // Covers the parent and current folder, climbing with either kind of slash, a nested path and an
  // absolute one. Backslashes are refused too, although they don't separate folders on POSIX
  // systems.
  for (const wchar_t* name : {L"..", L".", L"../outside", L"..\\outside", L"a/b", L"/tmp"}) {
    // Adds the name to a failure message, since all passes of the loop share the same lines.
    SCOPED_TRACE(utf::wideToUtf8(name));
    EXPECT_EQ(server->remove(name, 1, FALSE), E_INVALIDARG);
    EXPECT_EQ(server->profileIsSynchronized(name, 1, nullptr), E_INVALIDARG);
    ComPtr<IAppConnection> connection;
    // Each entry point that takes a profile name is tried, because one that skipped the check
    // would be enough to reach a foreign folder.
    EXPECT_EQ(create({.profileName = name}, connection), E_INVALIDARG);
    EXPECT_EQ(connect({.profileName = name}, connection), E_INVALIDARG);
    ServerConfigurationGuard configuration = makeConfiguration({.profileName = name});
    EXPECT_EQ(server->append(configuration.record(), connectionSoft, connection.put()), E_INVALIDARG);
    EXPECT_EQ(server->migrate(configuration.record(), nullptr, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(server->beginCompaction(configuration.record(), nullptr), E_INVALIDARG);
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

  ComPtr<ILog> log;
  // The server's log and the global one are fetched separately to show that a message written to
  // the first reaches the file behind the second.
  ASSERT_EQ(server->getLog(log.put()), S_OK);
  ILog* shared = nullptr;
  ASSERT_EQ(global_->getLog(&shared), S_OK);
  EXPECT_EQ(log->logMessage(logSeverity::error, 1, 0, u"through the proxy"), S_OK);
  // The log file is read right after this, so anything still buffered has to be written first.
  shared->flush();
  EXPECT_NE(logFiles().find("through the proxy"), std::string::npos);
  int flag = 1;
  EXPECT_EQ(log->getFlag(&flag), S_OK);
  EXPECT_EQ(flag, 0) << "the common log";
  // Pairs with getLog above and takes the address of the pointer.
  global_->releaseLog(&shared);

  EXPECT_EQ(server->setCleanupPeriod(1000), S_OK);
  EXPECT_EQ(global_->getCleanupPeriod(), 1000u);
  EXPECT_FALSE(DbCache::isCacheDisabled());
  // Zero isn't taken as a very short period: it switches the database cache off.
  EXPECT_EQ(server->setCleanupPeriod(0), S_OK);
  EXPECT_TRUE(DbCache::isCacheDisabled());
  // The switch is static and outlives this fixture, so it is put back for the tests that run later
  // in the same process.
  DbCache::setCacheDisabled(false);
}

// Adds a store to the profile's common database with its own database file; with
// changes, the store holds a message with client changes the server has not seen.
void addStore(const Guid& store, const Guid& namespaceId, int base, bool changes) {
  const auto path = [](const std::wstring& name) {
    return DbUtilities::getDatabasePathFromProfileName(0, L"Home", 1, true, name);
  };
  {
    // The inner block closes this session before the store's own file is made.
    vesk::testing::SqlSession common(utf::wideToUtf8(path(L"")), "");
    auto insert = common.prepare(
        "insert into STORES (STORE_GUID, STORE_BASE, PROVIDER_GUID, NAMESPACE_GUID, STORE_OWNER, TO_DELETE, "
        "STORE_ORDER, STORE_FLAGS) values (?, ?, ?, ?, 'owner', 'F', ?, 0)");
    // The values follow the order of the five question marks. base serves twice, as STORE_BASE and
    // as STORE_ORDER, so the stores of one test need different numbers.
    sqlClientUtils::bindAndExecute(insert, store, std::int32_t(base), Guid::create(), namespaceId, std::int64_t(base));
    common.commit();
  }
  // The file is named after the same namespace id that went into the STORES row, which ties the
  // row to its database.
  const std::wstring file = path(namespaceId.toWString());
  DbUtilities::loadDatabaseFromResource(L"DBSERVERSTOREIMAGE", file, true);
  // A store without changes is just the bare image, with no objects from the fixture script.
  if (!changes) return;
  auto database = vesk::testing::connectStore(utf::wideToUtf8(file), "CLIENT");
  vesk::testing::runSqlScript(database, vesk::testing::storeChecksDir() / "fixture.sql");
  auto transaction = vesk::testing::startTransaction(database);
  SqlClient::StatementFactory(database, transaction,
                              "update OBJECT set IPM_LOCATION = 1 where ID = x'000000000000000000000000000000A1'")
      ->Execute();
  auto shadow =
      SqlClient::StatementFactory(database, transaction,
                                  "execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B7', "
                                  "x'000000000000000000000000000000A1', 'me')");
  // The procedure returns a version, which is handed on to SAVE_NEW_MESSAGE below, so the two have
  // to run in this order and in one transaction.
  shadow->Execute();
  std::int64_t version = 0;
  // On failure ASSERT leaves only this helper, before the commit; the calling test goes on.
  ASSERT_FALSE(shadow->Get("NEW_OBJECT_VERSION", version));
  auto save = SqlClient::StatementFactory(database, transaction,
                                          "execute procedure SAVE_NEW_MESSAGE(?, x'000000000000000000000000000000A1')");
  sqlClientUtils::bindAndExecute(save, version);
  SqlClient::StatementFactory(database, transaction,
                              "update OBJECT set PROPS_CHANGED = 9 where ID = x'000000000000000000000000000000B7'")
      ->Execute();
  // The server reads the store over a connection of its own and sees the changes only once they
  // are committed.
  transaction->Commit();
}

TEST_F(AppServerTest, ServerSynchronizatorOfItsOwnWhileTheGroupHasNoClient) {
  // A group with only a hard connection answers VESK_E_CLOSING; the server then makes a
  // synchronizator of its own for the configuration.
  ComPtr<IAppConnection> hard;
  ASSERT_EQ(create({}, hard, 0, connectionHard), S_OK);
  ServerConfigurationGuard configuration = makeConfiguration();
  ComPtr<ISynchronizator> own;
  ASSERT_EQ(server->getSynchronizator(configuration.record(), 0, own.put()), S_OK);
  EXPECT_EQ(SyncEngine::standIn::callsOf("createSynchronizator").back().arguments, "set, null, set, 0");
  // Only the test's own hard connection is counted, so the separate synchronizator didn't add one
  // to the group.
  EXPECT_EQ(global_->findConnectionGroup(L"Home", 1)->getClientCount(kHardConnection), 1) << "no second one";
}

TEST_F(AppServerTest, ClientsConnectWhileTheGroupMakesItsSynchronizator) {
  // A hard connection keeps the group alive. Each soft client that comes asks for the
  // group's synchronizator (made over a hard connection of the group's own, through the
  // server's connect) and takes it away again when it leaves, while another thread keeps
  // asking for the synchronizator beside the clients' connects.
  ComPtr<IAppConnection> hard;
  ASSERT_EQ(create({}, hard, 0, connectionHard), S_OK);
  const vesk::testing::Watchdog watchdog("connects beside the group's synchronizator", vesk::testing::kWaitBound);
  constexpr int kRounds = 100;
  std::atomic<bool> connecting{true};
  // Each vector is written by a single thread and read only after the joins, so neither needs a
  // lock.
  std::vector<HRESULT> clientAnswers;
  std::vector<HRESULT> otherAnswers;
  std::thread clients([&] {
    for (int round = 0; round < kRounds; ++round) {
      // Locals are destroyed in reverse order, so the synchronizator reference goes before the
      // client that it was asked from.
      ComPtr<IAppConnection> client;
      ComPtr<ISynchronizator> synchronizator;
      HRESULT hr = connect({}, client);
      if (hr == S_OK) hr = client->getSynchronizator(0, synchronizator.put());
      clientAnswers.push_back(hr);
      // Leaves the loop rather than the lambda, so connecting is still cleared and the other
      // thread can end.
      if (hr != S_OK) break;
    }
    connecting = false;
  });
  std::thread asking([&] {
    while (connecting) {
      ComPtr<ISynchronizator> synchronizator;
      const HRESULT hr = hard->getSynchronizator(0, synchronizator.put());
      // Expected whenever the loop runs between two soft clients, when the group has only its hard
      // connection; it is no failure and isn't recorded.
      if (hr == VESK_E_CLOSING) continue;
      otherAnswers.push_back(hr);
      if (hr != S_OK) break;
    }
  });
  clients.join();
  asking.join();

  // Also catches an early break, since the vector would then hold fewer than 100 answers.
  EXPECT_EQ(clientAnswers, std::vector<HRESULT>(kRounds, S_OK));
  EXPECT_EQ(std::count(otherAnswers.begin(), otherAnswers.end(), S_OK),
            static_cast<std::ptrdiff_t>(otherAnswers.size()));
  // Every synchronizator made was stopped (with its soft client, or at once when another
  // was kept or no soft client was left) and is gone with its hard connection.
  const auto made = SyncEngine::standIn::callsOf("createSynchronizator").size();
  // A lower bound only: each of the 100 soft clients needs a new one, and the asking thread may
  // cause extra ones that lose the race.
  EXPECT_GE(made, static_cast<std::size_t>(kRounds));
  EXPECT_EQ(SyncEngine::standIn::callsOf("stop").size(), made);
  EXPECT_EQ(SyncEngine::standIn::liveObjects(), 0);
  const auto group = global_->findConnectionGroup(L"Home", 1);
  ASSERT_TRUE(group);
  EXPECT_FALSE(group->peekSynchronizator());
  EXPECT_EQ(group->getClientCount(0), 0);
  EXPECT_EQ(group->getClientCount(kHardConnection), 1);
}

TEST_F(AppServerTest, TheWrapperOverAConnectionFollowsTheDataObjectsClients) {
  ComPtr<IAppConnection> connection;
  ASSERT_EQ(create({}, connection), S_OK);
  ComPtr<ISynchronizator> ofGroup;
  // Obtained through a connection, so it shares the fate of the data object's clients.
  ASSERT_EQ(connection->getSynchronizator(0, ofGroup.put()), S_OK);
  ServerConfigurationGuard configuration = makeConfiguration();
  ComPtr<ISynchronizator> standalone;
  // Obtained from the server with a configuration, so the end of a data object's client doesn't
  // touch it.
  ASSERT_EQ(server->getSynchronizator(configuration.record(), 1, standalone.put()), S_OK);
  ProxyShim<ISynchronizator> ofGroupProxy;
  ProxyShim<ISynchronizator> standaloneProxy;
  ASSERT_EQ(ofGroupProxy.connect(ofGroup.get()), S_OK);
  ASSERT_EQ(standaloneProxy.connect(standalone.get()), S_OK);
  // The direct references are dropped so that the test goes on through the proxies alone.
  ofGroup.reset();
  standalone.reset();

  Child child;
  ASSERT_EQ(registerClientProcess(child.id(), nullptr, true), S_OK);
  child.kill();
  const auto actionA = [](ISynchronizator* s) { return s->actionA(); };
  // The end of the process is noticed on another thread at some later moment, so the disconnect is
  // polled for.
  EXPECT_TRUE(vesk::testing::eventually([&] { return ofGroupProxy.call(actionA) == RPC_E_DISCONNECTED; }));
  EXPECT_EQ(standaloneProxy.call(actionA), S_OK) << "made from a configuration: a server object";
}

TEST_F(AppServerTest, ProfileIsSynchronizedWithAndWithoutAStoreLeftOut) {
  {
    ComPtr<IAppConnection> connection;
    ASSERT_EQ(create({}, connection), S_OK);
  }
  EXPECT_EQ(server->profileIsSynchronized(L"Home", 1, nullptr), S_OK) << "no stores";
  const Guid clean = Guid::create();
  const Guid changed = Guid::create();
  // The clean store comes first in store order and the changed one second, so the check has to
  // look past a clean store.
  addStore(clean, Guid::create(), 1, false);
  addStore(changed, Guid::create(), 2, true);
  EXPECT_EQ(server->profileIsSynchronized(L"Home", 1, nullptr), S_FALSE);
  GUID leaveOut = clean;
  // Leaving out the clean store changes nothing, because the changed one is still examined;
  // leaving out the changed one instead turns the answer into S_OK.
  EXPECT_EQ(server->profileIsSynchronized(L"Home", 1, &leaveOut), S_FALSE);
  leaveOut = changed;
  EXPECT_EQ(server->profileIsSynchronized(L"Home", 1, &leaveOut), S_OK);
  EXPECT_EQ(server->profileIsSynchronized(L"", 1, nullptr), E_INVALIDARG);
}

TEST_F(AppServerTest, AWatchedClientThatEndsDisconnectsItsConnections) {
  ProxyShim<IAppConnection> connectionProxy;
  ProxyShim<IAppServer> serverProxy;
  {
    // Inside a block so that afterwards only the proxy refers to the connection; a remaining
    // ComPtr would keep the group alive and the last check would never hold.
    ComPtr<IAppConnection> connection;
    ASSERT_EQ(create({}, connection), S_OK);
    ASSERT_EQ(connectionProxy.connect(connection.get()), S_OK);
    ASSERT_EQ(serverProxy.connect(server.get()), S_OK);
  }
  Child child;
  // SYNCHRONIZE is the only right asked for: it allows waiting for the end of the process and
  // nothing more.
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, child.id());
  ASSERT_NE(process, nullptr);
  ASSERT_EQ(server->setClientProcessId(child.id(), reinterpret_cast<ULONGLONG>(process), TRUE), S_OK);
  const auto isSoft = [](IAppConnection* connection) { return connection->isSoftConnection(); };
  // Shows that the connection works while the client lives, so that the later RPC_E_DISCONNECTED
  // can only come from its end.
  EXPECT_EQ(connectionProxy.call(isSoft), S_OK);

  child.kill();
  EXPECT_TRUE(vesk::testing::eventually([&] { return connectionProxy.call(isSoft) == RPC_E_DISCONNECTED; }));
  EXPECT_TRUE(vesk::testing::eventually([&] {
    // Serves as a plain probe here: it needs no arguments and answers S_OK while the server is
    // connected.
    return serverProxy.call([](IAppServer* s) { return s->resetNotificationSwitch(); }) == RPC_E_DISCONNECTED;
  })) << "the server's own watch list had the client too";
  EXPECT_TRUE(vesk::testing::eventually([&] { return !global_->findConnectionGroup(L"Home", 1); }))
      << "the clients' references went with the disconnect";
}

TEST_F(AppServerTest, AClientThatCannotBeWatchedIsLoggedAndRefused) {
  DWORD gone = 0;
  {
    Child child;
    // The destructor kills and reaps the child at the end of this block, so the id then belongs to
    // no process.
    gone = child.id();
  }
  const HRESULT hr = server->setClientProcessId(gone, 0, TRUE);
  // Only failure is required; the exact code isn't part of what the test fixes.
  EXPECT_TRUE(FAILED(hr));
  EXPECT_NE(logFiles().find("Can't add client."), std::string::npos);
}

}  // namespace
