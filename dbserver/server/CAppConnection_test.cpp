// The client connection over real profiles, reached through the application server from
// the test's (foreign) thread.

#include "dbserver/server/CAppConnection.h"

#include <gtest/gtest.h>

#include "common/DbError.h"
#include "comsupport/Log/CLog.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/server/testing/AppServerTesting.h"
#include "platform/com/Bstr.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"
#include "platform/kernel/ThreadId.h"

namespace {

using vesk::testing::ConfigurationTexts;
using vesk::testing::makeConfiguration;

// A null string reads as empty, so a field that was never filled shows up as a failed comparison
// and not as a crash.
std::wstring text(const char16_t* value) { return value != nullptr ? utf::utf16ToWide(value) : std::wstring(); }

// Each test starts with one open connection. SetUp readies the base fixture before it connects,
// and TearDown goes the other way round: the connection is released while the server's
// surroundings still exist.
class AppConnectionTest : public vesk::testing::AppServerFixture {
 protected:
  void SetUp() override {
    AppServerFixture::SetUp();
    // A fatal failure here makes the framework skip the test body, so the tests may use the
    // connection without checking it. TearDown still runs, and resetting an empty pointer is
    // harmless.
    ASSERT_EQ(create({}, connection), S_OK);
  }
  void TearDown() override {
    connection.reset();
    AppServerFixture::TearDown();
  }

  // The configuration the connection hands out.
  static ServerConfigurationGuard configurationOf(IAppConnection& of) {
    _ServerConfiguration* record = nullptr;
    // EXPECT and not ASSERT, because the ASSERT macros leave with a plain return and cannot be
    // used in a function that returns a value.
    EXPECT_EQ(of.getConfiguration(&record), S_OK);
    return ServerConfigurationGuard(record);
  }

  ComPtr<IAppConnection> connection;
};

// Follows one password through both modes. After the first call the group's record still says
// "secret" while the connection answers "in-memory"; after the permanent call the connection
// answers "kept", which shows that the remembered password no longer hides the stored one.
TEST_F(AppConnectionTest, ConfigurationKeepsAPasswordInMemoryOnlyOrStoresIt) {
  // Not permanent: the stored record stops keeping a password, the given one is
  // remembered in memory and handed out.
  ServerConfigurationGuard remembered = makeConfiguration({.password = L"in-memory", .keepsPassword = 1});
  EXPECT_EQ(connection->setConfiguration(remembered.record(), 0), S_OK);
  const auto group = global_->findConnectionGroup(L"Home", 1);
  ASSERT_TRUE(group);
  {
    ServerConfigurationGuard stored;
    group->getConfiguration(stored);
    EXPECT_EQ(stored.record()->keepsPassword, 0);
    EXPECT_EQ(text(stored.record()->password), L"secret") << "only the flag of the stored record changed";
  }
  EXPECT_EQ(text(configurationOf(*connection).record()->password), L"in-memory");

  // Permanent, with a synchronizator running: stored, forgotten in memory, and handed to
  // the synchronizator with 1.
  ComPtr<ISynchronizator> synchronizator;
  // Started before the permanent change, because the change can be passed on only to a
  // synchronizator that exists by then. The earlier, not permanent call came too soon to be
  // counted below.
  ASSERT_EQ(connection->getSynchronizator(0, synchronizator.put()), S_OK);
  ServerConfigurationGuard stored =
      makeConfiguration({.serverHost = L"new.example.com", .password = L"kept", .keepsPassword = 1});
  EXPECT_EQ(connection->setConfiguration(stored.record(), 1), S_OK);
  const ServerConfigurationGuard now = configurationOf(*connection);
  EXPECT_EQ(text(now.record()->serverHost), L"new.example.com");
  EXPECT_EQ(text(now.record()->password), L"kept");
  const auto calls = SyncEngine::standIn::callsOf("setConfiguration");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arguments, "set, 1");
  EXPECT_TRUE(calls[0].programThread);
  EXPECT_EQ(connection->setConfiguration(nullptr, 1), E_POINTER);
  // Searched after all the calls, so that a password written to a log by either mode would be
  // found.
  EXPECT_EQ(logFiles().find("in-memory"), std::string::npos);
  EXPECT_EQ(logFiles().find("kept"), std::string::npos);
}

// The name is compared as a whole and without regard to case. "OUTLOOK" equals the stored
// "Outlook" and yields the stored spelling, while "Outlook2" merely begins with it and is
// therefore kept as the client gave it.
TEST_F(AppConnectionTest, MailClientProfileNameDifferingOnlyInCaseKeepsTheStoredText) {
  struct Case {
    const wchar_t* own;
    const wchar_t* expected;
  };
  for (const Case& c : {Case{L"OUTLOOK", L"Outlook"}, Case{L"Other", L"Other"}, Case{L"Outlook2", L"Outlook2"}}) {
    ComPtr<IAppConnection> other;
    ASSERT_EQ(connect({.clientProfileName = c.own}, other), S_OK);
    EXPECT_EQ(text(configurationOf(*other).record()->clientProfileName), c.expected) << utf::wideToUtf8(c.own);
  }
}

TEST_F(AppConnectionTest, GetDatabaseManagerIsNotImplementedAndSaysSoInTheLastError) {
  EXPECT_EQ(connection->getDatabaseManager(nullptr), E_NOTIMPL);
  _DbError* error = nullptr;
  // The error is asked for with the same result that the failed call returned. The record then
  // belongs to the caller, who gives it back with freeDbError.
  ASSERT_EQ(connection->getLastError(E_NOTIMPL, &error), S_OK);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(text(error->message), L"CAppConnection::AS_getDatabaseManager: getDatabaseManager not yet implemented");
  freeDbError(error);
  EXPECT_EQ(connection->getLastError(E_NOTIMPL, nullptr), E_POINTER);
}

TEST_F(AppConnectionTest, AccessorsOfTheGroup) {
  // Starts at a value other than the expected one, so the 0 below must have been written by the
  // call.
  _ProfileType type = static_cast<_ProfileType>(7);
  EXPECT_EQ(connection->getProfileType(&type), S_OK);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(connection->getProfileType(nullptr), E_INVALIDARG);

  ComPtr<IDbNamedPropsManager> manager;
  ASSERT_EQ(connection->getNamedPropsManager(manager.put()), S_OK);
  ComPtr<IAppConnection> owner;
  // The way back from the manager must lead to this very connection, hence the comparison of
  // pointers.
  ASSERT_EQ(manager->getConnection(owner.put()), S_OK);
  EXPECT_EQ(owner.get(), connection.get());

  ComPtr<IDbNotificationEngine> engine;
  EXPECT_EQ(connection->getNotificationEngine(engine.put()), S_OK);
  EXPECT_TRUE(engine);
  EXPECT_EQ(connection->getNotificationEngine(nullptr), E_POINTER);

  ComPtr<ILog> log;
  ASSERT_EQ(connection->getLog(log.put()), S_OK);
  ComPtr<CLog> profileLog;
  // The class identity leads from the plain ILog to the CLog behind it, whose service number tells
  // which log was handed out.
  ASSERT_EQ(log->QueryInterface(IID_CLog, profileLog.putVoid()), S_OK);
  EXPECT_EQ(profileLog->serviceNumber(), 1u) << "the profile's log";
  int flag = 0;
  EXPECT_EQ(log->getFlag(&flag), S_OK);
  EXPECT_EQ(flag, 1) << "a profile of type 0";

  ComPtr<IUnknown> ui;
  EXPECT_EQ(connection->getSyncUI(ui.put()), S_OK);
  EXPECT_TRUE(ui);
  // Read before any synchronizator is asked for, so the one creation counted here comes from
  // getSyncUI alone.
  EXPECT_EQ(StatusUi::standIn::creationsWithEngine(), 1);
  // The synchronizator asked for with the UI sets it up once.
  for (int round = 0; round < 2; ++round) {
    ComPtr<ISynchronizator> synchronizator;
    ASSERT_EQ(connection->getSynchronizator(1, synchronizator.put()), S_OK);
  }
  const auto setUps = StatusUi::standIn::setUps();
  // Both rounds passed 1 and released their pointer at the end of the round, yet there is one
  // set-up and not two.
  ASSERT_EQ(setUps.size(), 1u);
  EXPECT_EQ(setUps[0].serverHost, L"mail.example.com");

  EXPECT_EQ(connection->addPerformanceCount(5), S_OK);
  EXPECT_EQ(connection->rebuildIndex(), S_OK) << "also without an indexing service";
  EXPECT_EQ(connection->openStore(GUID{}, 0, nullptr), E_POINTER);
}

TEST_F(AppConnectionTest, ServicesOfTheObjectLayersByTheClassIdentity) {
  ComPtr<IAppConnectionServices> services;
  // These services are not part of IAppConnection; the object layers reach them by asking for the
  // class's own interface id.
  ASSERT_EQ(connection->QueryInterface(IID_CAppConnection, services.putVoid()), S_OK);
  EXPECT_EQ(services->isClientConnection(), S_OK);
  const auto group = global_->findConnectionGroup(L"Home", 1);
  EXPECT_EQ(services->getConnectionGroup(), group);
  // Addresses are compared because the connection must hand out the group's own lock. Two
  // different mutexes would not keep its users apart.
  EXPECT_EQ(services->getGroupLock(), &group->getGroupLock());
  EXPECT_FALSE(services->getSpecialStorage());
  // A newly made id cannot belong to a store. The lookup answers null then and raises nothing.
  EXPECT_TRUE(services->getDbConnection(Guid::create(), false) == nullptr) << "no store of that id";

  // Kinds 0, 2 and 3 are hard.
  for (const LONG kind : {0, 2, 3}) {
    ComPtr<IAppConnection> hard;
    ASSERT_EQ(connect({}, hard, 0, static_cast<_ConnectionType>(kind)), S_OK);
    // S_FALSE is a success code, so callers have to compare the answer with S_OK; SUCCEEDED would
    // be true for hard connections as well.
    EXPECT_EQ(hard->isSoftConnection(), S_FALSE) << kind;
  }
  ComPtr<IUnknown> marshal;
  EXPECT_EQ(connection->QueryInterface(IID_IMarshal, marshal.putVoid()), S_OK);
  ComPtr<IUnknown> external;
  EXPECT_EQ(connection->QueryInterface(IID_IExternalConnection, external.putVoid()), S_OK);
}

TEST_F(AppConnectionTest, SynchronizatorOverAHardConnectionStopsOnceWithTheLastSoftClient) {
  // The test holds the group itself, so that it can still read the counts and the activation after
  // the last connection is gone.
  const auto group = global_->findConnectionGroup(L"Home", 1);
  ComPtr<ISynchronizator> synchronizator;
  ASSERT_EQ(connection->getSynchronizator(0, synchronizator.put()), S_OK);
  ASSERT_TRUE(synchronizator);
  // The fixture opened no hard connection to this group, so the one counted here came with the
  // synchronizator.
  EXPECT_EQ(group->getClientCount(kHardConnection), 1);
  const auto made = SyncEngine::standIn::callsOf("createSynchronizator");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].arguments, "null, set, null, 0") << "over a connection, without configuration and log";
  ComPtr<ISynchronizator> again;
  ASSERT_EQ(connection->getSynchronizator(1, again.put()), S_OK);
  EXPECT_EQ(again.get(), synchronizator.get()) << "the group's one synchronizator";
  again.reset();

  // Calls but stop reach the stand-in on a program thread, stop on the caller's.
  EXPECT_EQ(synchronizator->actionA(), S_OK);
  // The scripted failure must come back unchanged through the wrapper and the thread change.
  SyncEngine::standIn::script("passText", {E_ACCESSDENIED});
  EXPECT_EQ(synchronizator->passText(L"hello"), E_ACCESSDENIED);
  const auto passed = SyncEngine::standIn::callsOf("passText");
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].arguments, "\"hello\"");
  EXPECT_TRUE(passed[0].programThread);
  EXPECT_NE(passed[0].threadId, GetCurrentThreadId());

  // The last soft client stops it once and releases it; the hard connection goes with it.
  synchronizator.reset();
  // Releasing the client's pointer is not enough to end it: the group still holds the object until
  // its last soft client leaves.
  EXPECT_EQ(SyncEngine::standIn::holdingObjects(), 1);
  connection.reset();
  const auto stops = SyncEngine::standIn::callsOf("stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(SyncEngine::standIn::liveObjects(), 0);
  EXPECT_EQ(group->getClientCount(kHardConnection), 0);
  EXPECT_FALSE(group->isActivated());
}

// The recorded arguments tell the variants apart. The group's synchronizator is made over a
// connection ("null, set, null, 0"), one of the server's own gets a configuration and a log
// instead, with a last argument of 2 when standalone was asked for and 0 otherwise.
TEST_F(AppConnectionTest, ServerSynchronizatorOfItsOwnWithoutAGroupOrWhileItCloses) {
  ServerConfigurationGuard configuration = makeConfiguration();
  ComPtr<ISynchronizator> ofGroup;
  ASSERT_EQ(server->getSynchronizator(configuration.record(), 0, ofGroup.put()), S_OK);
  EXPECT_EQ(SyncEngine::standIn::callsOf("createSynchronizator").back().arguments, "null, set, null, 0");

  ComPtr<ISynchronizator> standalone;
  // With standalone set, the group is passed over although it exists and already has a
  // synchronizator.
  ASSERT_EQ(server->getSynchronizator(configuration.record(), 1, standalone.put()), S_OK);
  EXPECT_NE(standalone.get(), ofGroup.get());
  EXPECT_EQ(SyncEngine::standIn::callsOf("createSynchronizator").back().arguments, "set, null, set, 2");

  // No group is open for this profile, so the server makes a synchronizator of its own even though
  // standalone is 0.
  ServerConfigurationGuard elsewhere = makeConfiguration({.profileName = L"Elsewhere"});
  ComPtr<ISynchronizator> own;
  ASSERT_EQ(server->getSynchronizator(elsewhere.record(), 0, own.put()), S_OK);
  EXPECT_EQ(SyncEngine::standIn::callsOf("createSynchronizator").back().arguments, "set, null, set, 0");

  // A failed creation must pass its result on and leave the caller's pointer empty.
  SyncEngine::standIn::script("createSynchronizator", {E_ACCESSDENIED});
  ComPtr<ISynchronizator> failed;
  EXPECT_EQ(server->getSynchronizator(elsewhere.record(), 0, failed.put()), E_ACCESSDENIED);
  EXPECT_FALSE(failed);
}

}  // namespace
